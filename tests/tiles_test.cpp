// SPDX-License-Identifier: GPL-3.0-or-later
// Tiles: every tile filtered from its window, put back in place, gives the
// whole image's result byte for byte (and float for float), whatever the
// tile size, channels, settings or threads; windows short of the reach are
// refused.
#include "filter/coherence_shock.hpp"
#include "filter/shock_raw.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/flow_stripes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cs = coherence_shock;

namespace {

cs::Settings settings_of(double sigma, double rho, double time, bool link) {
  cs::Settings s;
  s.sigma = sigma;
  s.rho = rho;
  s.time = time;
  s.link_channels = link;
  return s;
}

template <typename T>
std::vector<T> crop(const std::vector<T> &image, int width, int channels,
                    const cs::Rect &r) {
  // Rows are packed without gaps in the result. For the window {0, 10, 82, 60} of a 90 x 70 RGBA
  // image the first row starts at sample (10 * 90 + 0) * 4 = 3600 and is 82 * 4 = 328 samples
  // long.
  std::vector<T> out(std::size_t(r.width) * r.height * channels);
  for (int y = 0; y < r.height; ++y)
    std::memcpy(&out[std::size_t(y) * r.width * channels],
                &image[(std::size_t(r.y + y) * width + r.x) * channels],
                std::size_t(r.width) * channels * sizeof(T));
  return out;
}

template <typename T>
void paste(std::vector<T> &image, int width, int channels, const cs::Rect &r,
           const std::vector<T> &part) {
  // The inverse of crop: part must hold r's pixels, packed, and the image outside r is left as it
  // is.
  for (int y = 0; y < r.height; ++y)
    std::memcpy(&image[(std::size_t(r.y + y) * width + r.x) * channels],
                &part[std::size_t(y) * r.width * channels],
                std::size_t(r.width) * channels * sizeof(T));
}

// The whole image assembled from its tiles, each filtered from its window.
template <typename T, typename FilterTile>
std::vector<T> assembled(const std::vector<T> &input, int w, int h, int nc,
                         int tile_w, int tile_h, const cs::Settings &s,
                         FilterTile filter_tile) {
  // Each window is cut from input, never from out, so no tile sees another's result and the order
  // of the tiles cannot matter.
  std::vector<T> out(input.size());
  for (const cs::Tile &t : cs::plan_tiles(w, h, tile_w, tile_h, s)) {
    std::vector<T> part(std::size_t(t.tile.width) * t.tile.height * nc);
    // The cropped window is a temporary that lives until this statement ends, so filter_tile must
    // not keep the pointer.
    filter_tile(crop(input, w, nc, t.window).data(), t, part.data());
    paste(out, w, nc, t.tile, part);
  }
  return out;
}

std::vector<float> floats_of(const std::vector<unsigned char> &bytes) {
  std::vector<float> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out[i] = bytes[i] / 255.0f;
  return out;
}

// One run of the Tiles test; what labels its failures, and the table's initialisers rely on the
// order of the fields.
struct TileCase {
  const char *what;
  int w, h, nc;
  int tile_w, tile_h;
  double sigma, rho, time;
  bool link;
  int threads;
};

// reach: 16 at 0.3/0.5/2, 40 at 1/1/4, 0 at time 0, more than the image at
// the largest scales and at the longest time.
const TileCase kTileCases[] = {
    {"grey, tiles that divide", 96, 64, 1, 32, 32, 0.3, 0.5, 2, false, 1},
    {"grey+alpha, uneven last tiles", 97, 61, 2, 40, 25, 0.3, 0.5, 2, false, 2},
    {"rgb, tiles smaller than the margin", 90, 70, 3, 7, 5, 0.3, 0.5, 2, false,
     1},
    {"rgb linked, tall strips", 90, 70, 3, 90, 13, 1, 1, 4, true, 2},
    {"rgba linked, one-pixel columns", 41, 37, 4, 1, 37, 1, 1, 4, true, 1},
    {"rgba, defaults' scales", 120, 80, 4, 50, 30, 1, 4, 1, false, 2},
    {"rgb, time 0 (no margin)", 30, 20, 3, 7, 6, 1, 4, 0, false, 1},
    {"rgb, largest scales", 40, 30, 3, 16, 16, 100, 100, 0.5, true, 1},
    {"grey, smallest scales, longest time", 24, 18, 1, 5, 7, 0.01, 0.01, 1000,
     false, 2},
};

class Tiles : public testing::TestWithParam<TileCase> {};

TEST_P(Tiles, AssembledBytesAndFloatsEqualTheWholeImage) {
  const TileCase &c = GetParam();
  const cs::Settings s = settings_of(c.sigma, c.rho, c.time, c.link);
  const std::vector<unsigned char> input = flow_stripes(c.w, c.h, c.nc);

  // The reference is filtered in place on a copy, because the tiles still need the unfiltered
  // input.
  std::vector<unsigned char> whole = input;
  cs::fast_filter_bytes_in_place(whole.data(), c.w, c.h, c.nc, s, nullptr,
                                 nullptr, c.threads);
  const std::vector<unsigned char> tiled = assembled(
      input, c.w, c.h, c.nc, c.tile_w, c.tile_h, s,
      [&](const unsigned char *window, const cs::Tile &t, unsigned char *out) {
        cs::fast_filter_tile_bytes(window, t, c.nc, s, out, nullptr, nullptr,
                                   c.threads);
      });
  // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print elements of both
  // vectors.
  EXPECT_TRUE(tiled == whole) << c.what << ": bytes";

  // Floats stand for 16-bit and float files too; compared bit for bit.
  const std::vector<float> samples = floats_of(input);
  std::vector<float> whole_f = samples;
  cs::fast_filter_floats_in_place(whole_f.data(), c.w, c.h, c.nc, s, nullptr,
                                  nullptr, c.threads);
  const std::vector<float> tiled_f =
      assembled(samples, c.w, c.h, c.nc, c.tile_w, c.tile_h, s,
                [&](const float *window, const cs::Tile &t, float *out) {
                  cs::fast_filter_tile_floats(window, t, c.nc, s, out, nullptr,
                                              nullptr, c.threads);
                });
  EXPECT_EQ(0, std::memcmp(tiled_f.data(), whole_f.data(),
                           whole_f.size() * sizeof(float)))
      << c.what << ": floats";
}

// Each table row becomes a test of its own, so one failing case does not hide the rest.
INSTANTIATE_TEST_SUITE_P(Cases, Tiles, testing::ValuesIn(kTileCases));

// The fixture needs the margin: tiles filtered on their own, without it,
// come out wrong, so the cases above can fail.
TEST(TilesWithoutMargin, DifferFromTheWholeImage) {
  // The settings, image and tile size of the table's first case, so that what differs is the
  // missing margin.
  const cs::Settings s = settings_of(0.3, 0.5, 2, false);
  const std::vector<unsigned char> input = flow_stripes(96, 64, 1);
  std::vector<unsigned char> whole = input;
  cs::fast_filter_bytes_in_place(whole.data(), 96, 64, 1, s);
  const std::vector<unsigned char> bare = assembled(
      input, 96, 64, 1, 32, 32, s,
      [&](const unsigned char *window, const cs::Tile &t, unsigned char *out) {
        // Cuts the tile back out of its window, in the window's coordinates. With a reach of 16,
        // the tile at (32, 32) has a window starting at (16, 16), so it is found at (16, 16)
        // there.
        std::vector<unsigned char> alone = crop(
            std::vector<unsigned char>(
                window, window + std::size_t(t.window.width) * t.window.height),
            t.window.width, 1,
            cs::Rect{t.tile.x - t.window.x, t.tile.y - t.window.y, t.tile.width,
                     t.tile.height});
        // The filter now takes the tile's edges for the image's edges, which changes pixels near
        // them.
        cs::fast_filter_bytes_in_place(alone.data(), t.tile.width,
                                       t.tile.height, 1, s);
        std::memcpy(out, alone.data(), alone.size());
      });
  EXPECT_FALSE(bare == whole);
}

TEST(TileWindow, IsTheTileGrownByTheReachWithinTheImage) {
  const cs::Settings s = settings_of(1, 1, 2, false);
  // The windows below are worked out for a reach of 20; if that changes, the test stops here
  // instead of failing on each number.
  ASSERT_EQ(shock_reach(1, 1, 2), 20);
  struct {
    cs::Rect tile, window;
  } cases[] = {
      {{100, 100, 50, 40}, {80, 80, 90, 80}},   // inside
      {{0, 0, 10, 10}, {0, 0, 30, 30}},         // top-left corner
      {{290, 190, 10, 10}, {270, 170, 30, 30}}, // bottom-right corner
      {{0, 0, 300, 200}, {0, 0, 300, 200}},     // the whole image
      {{10, 150, 280, 50}, {0, 130, 300, 70}},  // a bottom strip
  };
  for (const auto &c : cases) {
    // Each side moves out by 20 and is cut off at the 300 x 200 image. The bottom strip goes from
    // x 10 - 20, cut to 0, to 290 + 20, cut to 300, and starts at y 150 - 20 = 130, so it is 300 x
    // 70.
    const cs::Rect w = cs::tile_window(c.tile, 300, 200, s);
    EXPECT_EQ(w.x, c.window.x);
    EXPECT_EQ(w.y, c.window.y);
    EXPECT_EQ(w.width, c.window.width);
    EXPECT_EQ(w.height, c.window.height);
  }
}

TEST(TilePlan, CoversTheImageOnceRowByRow) {
  const std::vector<cs::Tile> tiles =
      cs::plan_tiles(10, 7, 4, 3, settings_of(1, 1, 4, false));
  // Ten columns in tiles of 4 give widths 4, 4 and 2, seven rows in tiles of 3 give heights 3, 3
  // and 1: nine tiles. It is an ASSERT because tiles[8] is read below.
  ASSERT_EQ(tiles.size(), 9u);
  std::vector<int> covered(70, 0);
  for (const cs::Tile &t : tiles)
    for (int y = t.tile.y; y < t.tile.y + t.tile.height; ++y)
      for (int x = t.tile.x; x < t.tile.x + t.tile.width; ++x)
        ++covered[y * 10 + x];
  // A gap would leave a 0 and an overlap a 2.
  EXPECT_EQ(std::vector<int>(70, 1), covered);
  // Tile 2 ends the first row and tile 8 is the last of all, which pins the order as well as the
  // cut sizes.
  EXPECT_EQ(tiles[2].tile.x, 8);
  EXPECT_EQ(tiles[2].tile.width, 2);
  EXPECT_EQ(tiles[8].tile.y, 6);
  EXPECT_EQ(tiles[8].tile.height, 1);
}

TEST(TileArguments, AreRefusedWithTheirReason) {
  const cs::Settings s = settings_of(1, 1, 2, false); // reach 20
  const std::vector<unsigned char> pixels(300 * 200, 0);
  // Filled with 7 so that a refused call that wrote other values shows up in the last check.
  std::vector<unsigned char> out(300 * 200, 7);
  cs::Tile short_window;
  short_window.tile = {100, 100, 20, 20};
  // The other three sides have their full 20, so the left side alone causes the refusal.
  short_window.window = {82, 80, 58, 60}; // 18 to the left, not 20
  short_window.image_width = 300;
  short_window.image_height = 200;
  cs::Tile outside = short_window;
  // Runs to x 380 in an image 300 wide. It has the full reach on all four sides, so only the
  // bounds can be the reason.
  outside.window = cs::Rect{80, 80, 300, 60}; // past the right edge
  // The calls are stored here and run in the loop below, so they share one check; message is a
  // part of the text that what() must contain.
  const struct {
    const char *what;
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {"a window short of the reach",
       [&] {
         cs::fast_filter_tile_bytes(pixels.data(), short_window, 1, s,
                                    out.data());
       },
       "the filter's reach of 20 pixels"},
      {"a window past the image",
       [&] {
         cs::fast_filter_tile_bytes(pixels.data(), outside, 1, s, out.data());
       },
       "lie in the 300 x 200 image"},
      {"a tile outside the image",
       [&] {
         cs::tile_window(cs::Rect{290, 0, 20, 10}, 300, 200, s);
       },
       "must be at least 1 x 1 and lie in the 300 x 200 image"},
      {"an empty tile",
       [&] {
         cs::tile_window(cs::Rect{0, 0, 0, 10}, 300, 200, s);
       },
       "must be at least 1 x 1"},
      {"tiles of no size", [&] { cs::plan_tiles(300, 200, 0, 10, s); },
       "both sides must be 1 or more"},
      {"bad settings",
       [&] { cs::plan_tiles(300, 200, 10, 10, settings_of(0, 1, 4, false)); },
       "sigma is 0"},
  };
  for (const auto &c : cases) {
    // Only std::invalid_argument is caught; another exception type escapes and fails the test.
    try {
      c.call();
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
  EXPECT_EQ(std::vector<unsigned char>(300 * 200, 7), out);
}

// The C entries: a tile cut from the middle (a selection's bounds), its
// window from shock_tile_window, gives the whole image's pixels there, in
// bytes and floats; a stop or a bad tile leaves the output as it was.
TEST(TileCEntries, GiveTheWholeImagesPixelsOrLeaveTheOutputAlone) {
  const int w = 90, h = 70, nc = 4;
  const ShockOptions options = {1, 1, 2, 1}; // reach 20, linked
  const std::vector<unsigned char> input = flow_stripes(w, h, nc);
  std::vector<unsigned char> whole = input;
  ASSERT_EQ(
      shock_run_bytes(whole.data(), w, h, nc, &options, nullptr, nullptr, 2),
      SHOCK_STATUS_OK);
  std::vector<float> whole_f = floats_of(input);
  const std::vector<float> input_f = whole_f;
  ASSERT_EQ(
      shock_run_floats(whole_f.data(), w, h, nc, &options, nullptr, nullptr, 2),
      SHOCK_STATUS_OK);

  ShockTile t;
  t.tile = {12, 30, 50, 25};
  t.image_width = w;
  t.image_height = h;
  // An ASSERT, because the rest of the test reads t.window. The tile spans x 12 to 62 and y 30 to
  // 55; 20 more on each side, cut to the 90 x 70 image, gives x 0 to 82 and y 10 to 70.
  ASSERT_EQ(shock_tile_window(&t.tile, w, h, &options, &t.window),
            SHOCK_STATUS_OK);
  EXPECT_EQ(t.window.x, 0);
  EXPECT_EQ(t.window.y, 10);
  EXPECT_EQ(t.window.width, 82);
  EXPECT_EQ(t.window.height, 60);
  const cs::Rect tile = {t.tile.x, t.tile.y, t.tile.width, t.tile.height};
  const cs::Rect window = {t.window.x, t.window.y, t.window.width,
                           t.window.height};

  const std::size_t n = std::size_t(tile.width) * tile.height * nc;
  std::vector<unsigned char> out(n, 7);
  EXPECT_EQ(shock_run_tile_bytes_stoppable(crop(input, w, nc, window).data(),
                                           &t, nc, &options, out.data(),
                                           nullptr, nullptr, 2),
            SHOCK_STATUS_OK);
  EXPECT_TRUE(out == crop(whole, w, nc, tile));
  std::vector<float> out_f(n, 7);
  // One thread here against two for the whole image: the thread count must not change a bit.
  EXPECT_EQ(shock_run_tile_floats_stoppable(crop(input_f, w, nc, window).data(),
                                            &t, nc, &options, out_f.data(),
                                            nullptr, nullptr, 1),
            SHOCK_STATUS_OK);
  const std::vector<float> expected_f = crop(whole_f, w, nc, tile);
  EXPECT_EQ(0, std::memcmp(out_f.data(), expected_f.data(), n * sizeof(float)));

  // 16-bit words: the floats' result of w / 65535, rounded back.
  std::vector<unsigned short> words(input.size());
  std::vector<float> words_f(input.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Times 257 repeats the byte in both halves, so 255 becomes 65535; the XOR then varies the low
    // byte, so that the words are not just widened bytes. A byte of 40 at i = 1 gives 0x2828 ^
    // 0xEF = 0x28C7.
    words[i] = (unsigned short)(input[i] * 257 ^ ((i * 7919) & 0xff));
    words_f[i] = float(words[i] / 65535.0);
  }
  ASSERT_EQ(
      shock_run_floats(words_f.data(), w, h, nc, &options, nullptr, nullptr, 2),
      SHOCK_STATUS_OK);
  const std::vector<float> words_tile = crop(words_f, w, nc, tile);
  std::vector<unsigned short> out_w(n, 7);
  EXPECT_EQ(shock_run_tile_words_stoppable(crop(words, w, nc, window).data(),
                                           &t, nc, &options, out_w.data(),
                                           nullptr, nullptr, 2),
            SHOCK_STATUS_OK);
  std::size_t wrong = 0;
  // Results outside 0 to 1 are clamped before scaling, so 1.002 counts as 65535. Mismatches are
  // counted and reported once instead of sample by sample.
  for (std::size_t i = 0; i < n; ++i)
    wrong += out_w[i] !=
             std::lround(std::min(1.0, std::max(0.0, double(words_tile[i]))) *
                         65535);
  EXPECT_EQ(wrong, 0u);

  // Stopped after the first step: the output is untouched.
  int calls = 0;
  // Returns 1 on the first call and 0, which asks for a stop, on the second; the user pointer
  // leads to the counter.
  auto stop_second = [](double, void *user) {
    return int(++*static_cast<int *>(user) < 2);
  };
  std::vector<float> kept_f(n, 7);
  EXPECT_EQ(shock_run_tile_floats_stoppable(crop(input_f, w, nc, window).data(),
                                            &t, nc, &options, kept_f.data(),
                                            stop_second, &calls, 1),
            SHOCK_STATUS_STOPPED);
  // Exactly 2: the callback is not called again after it asked to stop.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(kept_f == std::vector<float>(n, 7));

  ShockTile short_window = t;
  // The window now ends at row 69 while the image goes on to 70, so it lacks one row that the
  // reach needs.
  short_window.window.height -= 1; // the bottom edge 19 rows away, not 20
  // Starting values that a refused shock_tile_window must leave alone.
  ShockRect ignored = {1, 2, 3, 4};
  // Ends at x 100 in an image 90 wide.
  const ShockRect outside = {80, 0, 20, 10};
  const ShockOptions bad = {0, 1, 2, 0};
  std::vector<unsigned char> kept(n, 7);
  EXPECT_EQ(shock_run_tile_bytes_stoppable(crop(input, w, nc, window).data(),
                                           &short_window, nc, &options,
                                           kept.data(), nullptr, nullptr, 1),
            SHOCK_STATUS_BAD_TILE);
  EXPECT_EQ(shock_run_tile_bytes_stoppable(crop(input, w, nc, window).data(),
                                           &t, nc, &bad, kept.data(), nullptr,
                                           nullptr, 1),
            SHOCK_STATUS_BAD_SIGMA);
  // One check for both refused runs, since they share the buffer.
  EXPECT_TRUE(kept == std::vector<unsigned char>(n, 7));
  EXPECT_EQ(shock_tile_window(&outside, w, h, &options, &ignored),
            SHOCK_STATUS_BAD_TILE);
  EXPECT_EQ(ignored.x, 1);
  EXPECT_NE(
      std::string(shock_status_message(SHOCK_STATUS_BAD_TILE)).find("reach"),
      std::string::npos);
}

} // namespace
