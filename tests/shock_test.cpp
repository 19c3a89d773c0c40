// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/shock_raw.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/reference.hpp"
#include "tests/support/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace coherence_shock::detail;

// The callback takes only the fraction, so its calls are gathered in this shared list. Some tests
// pass record_progress without reading the list and leave entries behind; a test that compares it
// has to clear it first.
static std::vector<double> progress_calls;
static void record_progress(double f) { progress_calls.push_back(f); }

static Image constant_v(int w, int h, float v) {
  return make_image_fn(w, h, 1, [=](int, int, int) { return v; });
}

TEST(ShockUpdate, UpwindPixel) {
  // Centre 0.5 between 0.2 (left) and 0.9 (right), equal above and below.
  const Image p = make_image(
      3, 3, 1, {0.5f, 0.5f, 0.5f, 0.2f, 0.5f, 0.9f, 0.5f, 0.5f, 0.5f});
  // A positive V erodes by the drop to the lower neighbour: 0.5 - 0.5 * 0.3 = 0.35. Any other V
  // dilates by the rise to the higher one: 0.5 + 0.5 * 0.4 = 0.7. Zero and NaN are not greater
  // than 0, so they dilate too.
  const struct {
    float v;
    float expected;
  } cases[] = {{1.0f, 0.35f}, {-1.0f, 0.7f}, {0.0f, 0.7f}, {NAN, 0.7f}};
  for (auto c : cases) {
    const Image out = shock_update(p, constant_v(3, 3, c.v), 0.5);
    EXPECT_NEAR(out(1, 1, 0), c.expected, 1e-6) << "V " << c.v;
  }
}

TEST(ShockUpdate, BorderPixelHasNoDifferenceAcrossTheEdge) {
  // Column 0, right neighbour lower, upper and lower neighbours equal.
  const Image p = make_image(2, 3, 1, {0.6f, 0.6f, 0.6f, 0.2f, 0.6f, 0.6f});
  // No neighbour is higher than 0.6, so dilation has nothing to add, and the missing left
  // neighbour must not count as a difference either.
  const Image dilated = shock_update(p, constant_v(2, 3, -1.0f), 0.25);
  EXPECT_EQ(dilated(0, 1, 0), 0.6f);
  const Image eroded = shock_update(p, constant_v(2, 3, 1.0f), 0.25);
  // About 0.6 - 0.25 * 0.4 = 0.5. The expression takes the difference in float and the product in
  // double before rounding to float, so that the result can be compared exactly.
  EXPECT_EQ(eroded(0, 1, 0), float(double(0.6f) - 0.25 * double(0.6f - 0.2f)));
}

TEST(ShockUpdate, NewSampleStaysWithinItsNeighbourhood) {
  const Image p = random_image(23, 17, 3, 21);
  const Image v = make_image_fn(
      23, 17, 1, [&](int x, int y, int) { return p(x, y, 0) - 0.5f; });
  // Half is the largest step that keeps this bound. With a centre of 0.8 and four neighbours at
  // 0.2, the root of four squared differences of 0.6 is 1.2; half of it moves the centre by 0.6,
  // just down to 0.2. A larger step would overshoot.
  for (double dt : {0.5, 0.255, 0.1}) {
    const Image out = shock_update(p, v, dt);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 23; ++x)
        for (int k = 0; k < 3; ++k) {
          // Coordinates are clamped at the border, so a missing neighbour repeats the centre and
          // does not widen the allowed range.
          const float n[5] = {p(x, y, k), p(std::max(x - 1, 0), y, k),
                              p(std::min(x + 1, 22), y, k),
                              p(x, std::max(y - 1, 0), k),
                              p(x, std::min(y + 1, 16), k)};
          EXPECT_GE(out(x, y, k), *std::min_element(n, n + 5) - 1e-6f);
          EXPECT_LE(out(x, y, k), *std::max_element(n, n + 5) + 1e-6f);
        }
  }
}

// Progress goes either to the callback or, without one, to standard output. Step i of n reports i
// / n before it runs and 1.0 follows the last, so four steps make five calls. A count of 0 or less
// reports only the end and returns the input's samples.
TEST(ShockEnhance, ProgressBeforeEachStepAndAtTheEnd) {
  const Image img = random_image(5, 4, 1, 22);
  const struct {
    int steps;
    std::vector<double> calls;
    std::string printed;
  } cases[] = {
      {4,
       {0.0, 0.25, 0.5, 0.75, 1.0},
       "iteration: 0/4\niteration: 1/4\niteration: 2/4\niteration: 3/4\n"
       "Shocking complete.\n"},
      {0, {1.0}, "Shocking complete.\n"},
      {-3, {1.0}, "Shocking complete.\n"},
  };
  for (const auto &c : cases) {
    progress_calls.clear();
    const Image with =
        shock_enhance(img, 0.5, c.steps, 1.0, 4.0, record_progress);
    EXPECT_EQ(progress_calls, c.calls) << c.steps << " steps";
    testing::internal::CaptureStdout();
    const Image without = shock_enhance(img, 0.5, c.steps, 1.0, 4.0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    // The callback may only watch: with or without it the samples are the same.
    EXPECT_TRUE(same_samples(with, without));
    if (c.steps <= 0) {
      EXPECT_TRUE(same_samples(with, img));
    }
  }
}

TEST(ShockEnhance, LeavesItsInputAlone) {
  const Image img = random_image(9, 7, 4, 23);
  const Image keep = img.copy();
  const Image out = shock_enhance(img, 0.5, 2, 1.0, 2.0, record_progress);
  EXPECT_TRUE(same_samples(img, keep));
  EXPECT_EQ(out.width, 9);
  EXPECT_EQ(out.height, 7);
  EXPECT_EQ(out.nchannels, 4);
  // Without this check, an enhance that merely returned a copy of its input would pass the test.
  EXPECT_FALSE(same_samples(out, img));
}

// Every neighbour difference in a constant channel is 0, so a step adds or subtracts nothing
// whichever way V points. That is why the samples must match exactly, even after five steps.
TEST(ShockEnhance, ConstantsAreFixedPoints) {
  for (int nc = 1; nc <= 4; ++nc) {
    const Image img = make_image_fn(
        13, 8, nc, [](int, int, int k) { return 0.1f + 0.2f * float(k); });
    EXPECT_TRUE(same_samples(
        shock_enhance(img, 0.5, 5, 1.0, 4.0, record_progress), img))
        << nc << " channels";
  }
}

// The random colours give the filter edges to work on, while alpha's own differences are 0. Alpha
// must therefore come out exactly as it was, even though the colours around it change.
TEST(ShockEnhance, ConstantAlphaStaysConstant) {
  Image rgba = random_image(16, 12, 4, 24);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x)
      rgba(x, y, 3) = 0.75f;
  const Image out = shock_enhance(rgba, 0.5, 6, 1.0, 4.0, record_progress);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(out(x, y, 3), 0.75f);
}

// The step count is time / 0.5 rounded up, and dt shares the time out evenly: 0.51 needs two steps
// of 0.255, not one of 0.5 and a rest of 0.01.
TEST(StepPlan, StepsOfAtMostHalf) {
  const struct {
    double time;
    int steps;
    double dt;
  } cases[] = {{8.0, 16, 0.5}, {0.5, 1, 0.5}, {0.51, 2, 0.255},
               {1.2, 3, 0.4},  {0.3, 1, 0.3}, {40.0, 80, 0.5}};
  for (auto c : cases) {
    const coherence_shock::StepPlan p = coherence_shock::step_plan(c.time);
    EXPECT_EQ(p.steps, c.steps) << "time " << c.time;
    EXPECT_DOUBLE_EQ(p.dt, c.dt) << "time " << c.time;
  }
  EXPECT_EQ(coherence_shock::step_plan(0.0).steps, 0);
  // A negative time gives a negative count, not 0. Code that uses the count has to treat anything
  // up to 0 as no steps, as shock_enhance does.
  EXPECT_EQ(coherence_shock::step_plan(-2.0).steps, -4);
  // The public plan refuses what the settings table does; the core's own
  // takes any double.
  for (double time : {double(NAN), 1e300, -double(INFINITY)})
    EXPECT_THROW(coherence_shock::step_plan(time), std::invalid_argument)
        << time;
  // NaN becomes 0 and huge values stop at the ends of int, since converting an out-of-range double
  // to int is undefined in C++. The lowest int is written as a difference because 2147483648 does
  // not fit an int.
  EXPECT_EQ(plan_steps(NAN).steps, 0);
  EXPECT_EQ(plan_steps(1e300).steps, 2147483647);
  EXPECT_EQ(plan_steps(-1e300).steps, -2147483647 - 1);
}

TEST(ShockRaw, ByteRoundTripIsExact) {
  for (int b = 0; b < 256; ++b) {
    const float s = float(b) / 255.0f;
    // The way back truncates, so a product that rounded to just below b would come out as b - 1.
    // The loop rules that out for each of the 256 values.
    EXPECT_EQ(int(255.0f * s), b);
  }
  std::vector<unsigned char> all(256);
  for (int b = 0; b < 256; ++b)
    all[b] = (unsigned char)b;
  std::vector<unsigned char> buf = all;
  progress_calls.clear();
  testing::internal::CaptureStdout();
  // 16 x 16 pixels hold each byte value once, and time 0 takes no steps, so only the conversion to
  // float and back is at work.
  shock_raw(buf.data(), 16, 16, 1, 1.0, 4.0, 0.0, record_progress);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(buf, all);
  // The first 1.0 is shock_enhance's report at its end, the second comes from shock_raw itself
  // once it is done.
  EXPECT_EQ(progress_calls, (std::vector<double>{1.0, 1.0}));
}

// Time 1.5 makes three steps of 0.5. The dt line is printed with or without a callback; the
// iteration lines and the closing line appear only without one.
TEST(ShockRaw, ProgressAndDiagnostics) {
  std::vector<unsigned char> buf = random_bytes(6 * 5 * 3, 25);
  std::vector<unsigned char> copy = buf;
  progress_calls.clear();
  testing::internal::CaptureStdout();
  shock_raw(buf.data(), 6, 5, 3, 1.0, 4.0, 1.5, record_progress);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "dt: 0.500000\n");
  EXPECT_EQ(progress_calls,
            (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3, 1.0, 1.0}));

  testing::internal::CaptureStdout();
  shock_raw(copy.data(), 6, 5, 3, 1.0, 4.0, 1.5, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "dt: 0.500000\niteration: 0/3\niteration: 1/3\niteration: 2/3\n"
            "Shocking complete.\n");
  EXPECT_EQ(buf, copy);
}

TEST(ShockRaw, MatchesTheFloatPipeline) {
  // Bytes in, shock_enhance, truncated bytes out, in the buffer's own order.
  const int w = 7, h = 3, nc = 3;
  std::vector<unsigned char> buf = random_bytes(w * h * nc, 26);
  Image img(w, h, nc);
  for (int i = 0; i < w * h * nc; ++i)
    img.data.get()[i] = float(buf[i]) / 255.0f;
  // These are the values shock_raw must derive from the time 0.51 below: two steps of 0.255.
  const Image out = shock_enhance(img, 0.255, 2, 1.0, 4.0, record_progress);
  testing::internal::CaptureStdout();
  shock_raw(buf.data(), w, h, nc, 1.0, 4.0, 0.51, nullptr);
  testing::internal::GetCapturedStdout();
  // The cast truncates, as shock_raw must; rounding to the nearest byte would give other values
  // for many samples.
  for (int i = 0; i < w * h * nc; ++i)
    ASSERT_EQ(buf[i], (unsigned char)(255.0f * out.data.get()[i])) << i;
}

// A vertical edge blurred over several columns.
static std::vector<unsigned char> blurred_step(int w, int h, int edge) {
  std::vector<unsigned char> buf(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A logistic curve from 30 up to 220 whose middle lies between columns edge - 1 and edge.
      // With the edge at 20, column 19 gets 109 and column 20 gets 141.
      const double t = 1.0 / (1.0 + std::exp(-(x - edge + 0.5) / 1.5));
      buf[std::size_t(y) * w + x] = (unsigned char)std::lround(30 + 190 * t);
    }
  return buf;
}

// The bounds leave 2 levels around the flat values 30 and 220. Columns 19 and 20 start at 109 and
// 141, so the filter has to pull them fully apart without moving the edge by even one column.
TEST(ShockRaw, BlurredStepBecomesSharpAtTheSameColumn) {
  const int w = 40, h = 12, edge = 20;
  std::vector<unsigned char> buf = blurred_step(w, h, edge);
  testing::internal::CaptureStdout();
  shock_raw(buf.data(), w, h, 1, 1.0, 4.0, 8.0, nullptr);
  testing::internal::GetCapturedStdout();
  for (int y = 0; y < h; ++y) {
    const unsigned char *row = &buf[std::size_t(y) * w];
    for (int x = 0; x < edge; ++x)
      EXPECT_LE(row[x], 32) << "row " << y << " column " << x;
    for (int x = edge; x < w; ++x)
      EXPECT_GE(row[x], 218) << "row " << y << " column " << x;
  }
}

TEST(ShockRaw, TransposingTheInputTransposesTheOutput) {
  const int w = 37, h = 29;
  std::vector<unsigned char> buf = random_bytes(std::size_t(w) * h, 27);
  // The transposed image is h wide and w high, so pixel (x, y) goes to index x * h + y and the
  // sizes swap in the second call.
  std::vector<unsigned char> t(buf.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      t[std::size_t(x) * h + y] = buf[std::size_t(y) * w + x];
  testing::internal::CaptureStdout();
  shock_raw(buf.data(), w, h, 1, 1.0, 4.0, 8.0, nullptr);
  shock_raw(t.data(), h, w, 1, 1.0, 4.0, 8.0, nullptr);
  testing::internal::GetCapturedStdout();
  // Counting the pixels that differ gives one failure with a total instead of up to 1073 separate
  // ones. The count must be 0: rows and columns have to be handled alike down to the last bit of
  // each byte.
  int differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      differ += t[std::size_t(x) * h + y] != buf[std::size_t(y) * w + x];
  EXPECT_EQ(differ, 0);
}

// Bad calls from C: the process goes on, the buffer stays as it was, and
// shock_raw says why in one line on standard error.
TEST(ShockRaw, BadCallsLeaveTheBufferAndTheProcess) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Most rows break a single argument, so the expected status is clear. With both sizes at INT_MIN
  // the product is positive, so testing only the product would let them through; INT_MAX twice
  // with four channels exceeds a signed 64-bit count.
  const struct {
    bool null_buffer;
    int width, height, channels;
    double sigma, rho, time;
    int status;
  } cases[] = {
      {true, 4, 4, 3, 1, 4, 1, SHOCK_STATUS_NULL_BUFFER},
      {false, 0, 4, 3, 1, 4, 1, SHOCK_STATUS_BAD_SIZE},
      {false, 4, -1, 3, 1, 4, 1, SHOCK_STATUS_BAD_SIZE},
      {false, INT_MIN, INT_MIN, 3, 1, 4, 1, SHOCK_STATUS_BAD_SIZE},
      {false, INT_MAX, INT_MAX, 4, 1, 4, 1, SHOCK_STATUS_BAD_SIZE},
      {false, 4, 4, 0, 1, 4, 1, SHOCK_STATUS_BAD_CHANNELS},
      {false, 4, 4, -2, 1, 4, 1, SHOCK_STATUS_BAD_CHANNELS},
      {false, 4, 4, 3, inf, 4, 1, SHOCK_STATUS_BAD_SIGMA},
      {false, 4, 4, 3, 715827882, 4, 1, SHOCK_STATUS_BAD_SIGMA},
      {false, 4, 4, 3, 0, 4, 1, SHOCK_STATUS_BAD_SIGMA},
      {false, 4, 4, 3, 1, nan, 1, SHOCK_STATUS_BAD_RHO},
      {false, 4, 4, 3, 1, 1e8, 1, SHOCK_STATUS_BAD_RHO},
      {false, 4, 4, 3, 1, 4, inf, SHOCK_STATUS_BAD_TIME},
      {false, 4, 4, 3, 1, 4, 1e9, SHOCK_STATUS_BAD_TIME},
      {false, 4, 4, 3, 1, 4, nan, SHOCK_STATUS_BAD_TIME},
  };
  // Holds just 48 bytes, far fewer than some of the sizes claimed below, so those calls must be
  // refused before the buffer is touched.
  const std::vector<unsigned char> original = random_bytes(4 * 4 * 3, 3);
  for (const auto &c : cases) {
    std::vector<unsigned char> buf = original;
    unsigned char *b = c.null_buffer ? nullptr : buf.data();
    EXPECT_EQ(shock_raw_status(b, c.width, c.height, c.channels, c.sigma, c.rho,
                               c.time, nullptr, 1),
              c.status);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    shock_raw(b, c.width, c.height, c.channels, c.sigma, c.rho, c.time,
              record_progress);
    const std::string err = testing::internal::GetCapturedStderr();
    // Even the dt line is missing, which shows that the refusal comes before the filter starts to
    // report anything.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Covers both calls above, as they were given the same buffer. In the null case the filter
    // never sees buf.
    EXPECT_EQ(buf, original) << err;
    EXPECT_EQ(err.rfind("shock_raw: ", 0), 0u) << err;
    EXPECT_NE(err.find(shock_status_message(c.status)), std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // A good call through the status entry gives shock_raw's bytes.
  std::vector<unsigned char> a = original, b = original;
  EXPECT_EQ(shock_raw_status(a.data(), 4, 4, 3, 1, 4, 1, nullptr, 2),
            SHOCK_STATUS_OK);
  testing::internal::CaptureStdout();
  shock_raw(b.data(), 4, 4, 3, 1, 4, 1, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a, b);
  // A code that matches no status still gets a text, so a caller can print the result without
  // checking it first.
  EXPECT_STREQ(shock_status_message(12345), "unknown status");
}
