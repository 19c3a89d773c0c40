// SPDX-License-Identifier: GPL-3.0-or-later
// The float entries' rule for samples: every sample within
// SHOCK_MAX_MAGNITUDE of 0 filters to finite results, in every channel
// count and mode; a NaN, an infinity or a sample beyond the limit is refused
// by name, with the samples untouched.
#include "filter/coherence_shock.hpp"
#include "filter/settings.h"
#include "filter/shock_raw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace cs = coherence_shock;

namespace {

// The cast to float can round, and the first test below checks that it does not round up past the
// limit: 1e15 becomes 999999986991104, while the next float up, 1000000054099968, is already
// refused.
const float kLimit = float(SHOCK_MAX_MAGNITUDE);
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// 9 x 7 pixels of the given pattern at magnitude m in every channel.
enum Pattern { Checkerboard, Spike, Edge };

// Fills an interleaved buffer, so sample c of pixel (x, y) sits at (y * 9 + x) * nc + c. The 9 x 7
// size is fixed here and again in the entries below; both must change together, or an entry reads
// past the end.
std::vector<float> pattern(Pattern p, float m, int nc) {
  const int w = 9, h = 7;
  std::vector<float> s(std::size_t(w) * h * nc);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < nc; ++c) {
        float v = 0.0f;
        // Each horizontal or vertical neighbour differs by 2m, the largest gap two samples within
        // the limit can have. Adding c also flips the sign from one channel to the next within a
        // pixel.
        if (p == Checkerboard)
          v = (x + y + c) % 2 ? m : -m;
        else if (p == Spike)
          v = x == 4 && y == 3 ? m : 0.0f;
        else
          v = x < 4 ? m : -m;
        s[(std::size_t(y) * w + x) * nc + c] = v;
      }
  return s;
}

// A difference of two infinities is NaN, so the check must turn down NaN as well as infinity;
// isfinite does both.
bool all_finite(const std::vector<float> &s) {
  for (float v : s)
    if (!std::isfinite(v))
      return false;
  return true;
}

// Each float entry, run on 9 x 7 samples of nc channels; a refusal throws
// (the C entries' status as its message).
struct Entry {
  // Not only a label: the refusal test expects the status text from entries whose name starts with
  // "shock_run" and the text naming the sample from the others.
  const char *name;
  // Filters the vector in place, which must hold 63 * nc samples. A refusal has to arrive as
  // std::invalid_argument, the one type the refusal test catches.
  std::function<void(std::vector<float> &, int, const cs::Settings &)> run;
};

// Turns the C entries' status into an exception, so that the tests can treat C and C++ entries
// alike.
void run_c(std::vector<float> &s, int nc, const cs::Settings &st,
           bool stoppable) {
  // Filled by position, so the order here has to follow the fields of ShockOptions.
  const ShockOptions o = {st.sigma, st.rho, st.time, st.link_channels};
  const int status =
      stoppable ? shock_run_floats_stoppable(s.data(), 9, 7, nc, &o, nullptr,
                                             nullptr, 2)
                : shock_run_floats(s.data(), 9, 7, nc, &o, nullptr, nullptr, 2);
  if (status != SHOCK_STATUS_OK)
    throw std::invalid_argument(shock_status_message(status));
}

// Both the finite-result test and the refusal test loop over this table, so a float entry added
// here is covered by both.
const Entry kEntries[] = {
    {"shock_run_floats",
     [](std::vector<float> &s, int nc, const cs::Settings &st) {
       run_c(s, nc, st, false);
     }},
    {"shock_run_floats_stoppable",
     [](std::vector<float> &s, int nc, const cs::Settings &st) {
       run_c(s, nc, st, true);
     }},
    {"fast_filter_floats_in_place",
     [](std::vector<float> &s, int nc, const cs::Settings &st) {
       cs::fast_filter_floats_in_place(s.data(), 9, 7, nc, st, nullptr, nullptr,
                                       2);
     }},
    {"plain_filter_floats_in_place",
     [](std::vector<float> &s, int nc, const cs::Settings &st) {
       cs::plain_filter_floats_in_place(s.data(), 9, 7, nc, st);
     }},
    {"fast_filter_floats_stoppable",
     [](std::vector<float> &s, int nc, const cs::Settings &st) {
       cs::fast_filter_floats_stoppable(s.data(), 9, 7, nc, st, nullptr,
                                        nullptr, 2);
     }},
    {"fast_filter_tile_floats",
     [](std::vector<float> &s, int nc, const cs::Settings &st) {
       // The whole image as its one tile.
       const cs::Tile t = cs::plan_tiles(9, 7, 9, 7, st).at(0);
       // The tile entry writes to a separate buffer. The single tile covers the whole image, so
       // input and output have the same size.
       std::vector<float> out(s.size());
       cs::fast_filter_tile_floats(s.data(), t, nc, st, out.data());
       // Reached only when the tile was filtered. A refusal throws before it, and s keeps the
       // input that the refusal test compares.
       s = out;
     }},
};

} // namespace

// The limit itself passes with either sign, both as the double and as its float form; one float
// step further fails. The expected values are exactly 1 and 0, not just true and false.
TEST(SampleMagnitude, TheLimitIsAFloatAndTheRuleIsInclusive) {
  EXPECT_LE(double(kLimit), SHOCK_MAX_MAGNITUDE);
  const struct {
    double value;
    int ok;
  } cases[] = {{0.0, 1},
               {kLimit, 1},
               {-kLimit, 1},
               {SHOCK_MAX_MAGNITUDE, 1},
               {std::nextafter(kLimit, kInf), 0},
               {-std::nextafter(kLimit, kInf), 0},
               {1e30, 0},
               {-1e30, 0},
               {kInf, 0},
               {-kInf, 0},
               {kNaN, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(shock_sample_ok(c.value), c.ok) << c.value;
}

TEST(SampleMagnitude, SamplesAtTheLimitGiveFiniteResults) {
  // Overflow starts near 4.6e18 (sqrt(FLT_MAX / 16), the upwind step's four
  // squared differences); at the limit every entry stays finite.
  for (const Entry &e : kEntries)
    for (Pattern p : {Checkerboard, Spike, Edge})
      for (float m : {kLimit, -kLimit})
        for (int nc = 1; nc <= 4; ++nc)
          for (bool link : {false, true}) {
            cs::Settings st;
            st.link_channels = link;
            // Neighbours at m and -m differ by 2e15. The square is 4e30 and four of them sum to
            // 1.6e31, well below FLT_MAX at about 3.4e38.
            std::vector<float> s = pattern(p, m, nc);
            e.run(s, nc, st);
            EXPECT_TRUE(all_finite(s))
                << e.name << ", pattern " << p << ", magnitude " << m << ", "
                << nc << " channels, link " << link;
          }
}

TEST(SampleMagnitude, EntriesRefuseTheSampleByName) {
  // The text has as many digits as it takes to tell the float from its neighbours. 1e30f prints as
  // 1e+30, but the float after the limit needs 1.00000005e+15, or the message would seem to refuse
  // the limit itself.
  const struct {
    float value;
    const char *text;
  } cases[] = {{std::nextafter(kLimit, kInf), "1.00000005e+15"},
               {-std::nextafter(kLimit, kInf), "-1.00000005e+15"},
               {1e30f, "1e+30"},
               {-1e30f, "-1e+30"},
               {kInf, "inf"},
               {-kInf, "-inf"},
               {kNaN, "nan"}};
  for (const Entry &e : kEntries)
    for (const auto &c : cases)
      for (int nc = 1; nc <= 4; ++nc) {
        std::vector<float> s = pattern(Spike, 0.5f, nc);
        // Row 2, column 3, the last channel.
        const std::size_t at = (std::size_t(2) * 9 + 3) * nc + (nc - 1);
        // With four channels the index is (18 + 3) * 4 + 3 = 87, and the message must lead back
        // from it: 87 / 4 is pixel 21, channel 3, and 21 / 9 is row 2, column 3.
        s[at] = c.value;
        const std::vector<float> before = s;
        std::string message;
        // If nothing is thrown, message stays empty and the comparison below fails, so a missing
        // refusal needs no check of its own.
        try {
          e.run(s, nc, cs::Settings());
        } catch (const std::invalid_argument &x) {
          message = x.what();
        }
        const std::string named =
            "the sample at row 2, column 3, channel " + std::to_string(nc - 1) +
            " is " + c.text +
            "; every sample must be a finite number from -1e+15 to 1e+15";
        const std::string status =
            shock_status_message(SHOCK_STATUS_BAD_SAMPLE);
        EXPECT_EQ(message,
                  std::string(e.name).find("shock_run") == 0 ? status : named)
            << e.name << ", " << nc << " channels";
        // Compared as bytes because NaN is not equal to itself: == on the vectors would fail in
        // the NaN case even with the buffer untouched.
        EXPECT_EQ(std::memcmp(s.data(), before.data(), s.size() * 4), 0)
            << e.name << ", " << nc << " channels";
        EXPECT_EQ(shock_find_bad_sample(s.data(), s.size()), (long long)at);
      }
  EXPECT_STREQ(shock_status_message(SHOCK_STATUS_BAD_SAMPLE),
               "a float sample is NaN, infinite or beyond the allowed "
               "magnitude; every sample must be a finite number from -1e15 to "
               "1e15");
  const std::vector<float> fine = pattern(Checkerboard, kLimit, 3);
  EXPECT_EQ(shock_find_bad_sample(fine.data(), fine.size()), -1);
  // A null pointer gives -1 even with a count of 4, the same answer as for samples that are all
  // allowed.
  EXPECT_EQ(shock_find_bad_sample(nullptr, 4), -1);
}

TEST(SampleMagnitude, ATileNamesTheSampleByItsPlaceInTheImage) {
  // A 40 x 30 image in 20 x 15 tiles: the last tile's window starts inside
  // the image, and the sample is named where it is in the whole image.
  cs::Settings st;
  st.time = 0.5;
  const std::vector<cs::Tile> tiles = cs::plan_tiles(40, 30, 20, 15, st);
  const cs::Tile &t = tiles.back();
  // With a window starting at column 0, a column in the window and in the image would be the same
  // number, and the test could not tell which one the message uses. The short time, a single step,
  // helps keep the window smaller than the image.
  ASSERT_GT(t.window.x, 0);
  std::vector<float> window(std::size_t(t.window.width) * t.window.height,
                            0.5f);
  window[std::size_t(4) * t.window.width + 6] = -kInf;
  // Sized for the tile, not for its window. The 7s mark it as unwritten: finding them all at the
  // end shows that the refusal came before any output.
  std::vector<float> out(std::size_t(t.tile.width) * t.tile.height, 7.0f);
  try {
    cs::fast_filter_tile_floats(window.data(), t, 1, st, out.data());
    ADD_FAILURE() << "not refused";
  } catch (const std::invalid_argument &x) {
    // The bad sample is at row 4, column 6 of the window; the window's own origin has to be added
    // to get its place in the image.
    EXPECT_EQ(std::string(x.what()),
              "the sample at row " + std::to_string(t.window.y + 4) +
                  ", column " + std::to_string(t.window.x + 6) +
                  ", channel 0 is -inf; every sample must be a finite number "
                  "from -1e+15 to 1e+15");
  }
  EXPECT_EQ(out, std::vector<float>(out.size(), 7.0f));
}
