// SPDX-License-Identifier: GPL-3.0-or-later
// Tiles of a larger image: the window each one needs, a plan that cuts an
// image into them, and the filter of one tile from its window.
#include "filter/coherence_shock.hpp"
#include "filter/filter.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace coherence_shock {

using detail::check_settings;

namespace {

// Lets a large image be filtered piece by piece. plan_tiles cuts it into a grid and pairs each
// tile with a window, the tile grown by the filter's reach and clipped to the image. The caller
// passes a window's pixels to one of four entries, for bytes or floats, with a progress callback
// or stoppable. They all go through filter_tile, which filters a copy of the window and writes
// just the tile's part to the output. Bad tiles and windows throw std::invalid_argument before any
// filtering.
std::string text(const Rect &r) {
  return std::to_string(r.width) + " x " + std::to_string(r.height) + " at " +
         std::to_string(r.x) + ", " + std::to_string(r.y);
}

void check_tile(const Rect &tile, int image_width, int image_height) {
  if (image_width < 1 || image_height < 1)
    throw std::invalid_argument("the image is " + std::to_string(image_width) +
                                " x " + std::to_string(image_height) +
                                " pixels; both sides must be 1 or more");
  // The position is compared with image side minus tile side, since adding x and width could
  // overflow int. Both sides are known to be 1 or more by then, so the subtraction cannot
  // overflow.
  if (tile.width < 1 || tile.height < 1 || tile.x < 0 || tile.y < 0 ||
      tile.x > image_width - tile.width || tile.y > image_height - tile.height)
    throw std::invalid_argument("the tile is " + text(tile) +
                                "; it must be at least 1 x 1 and lie in " +
                                "the " + std::to_string(image_width) + " x " +
                                std::to_string(image_height) + " image");
}

// Grows [start, start + length) by margin on both sides within [0, size).
void grow(int start, int length, long long margin, int size, int &from,
          int &count) {
  // With start 100, length 50, margin 30 and size 160, lo is 70 and hi is cut from 180 to 160, so
  // from is 70 and count is 90.
  const long long lo = std::max<long long>(0, start - margin);
  const long long hi =
      std::min<long long>(size, (long long)start + length + margin);
  from = int(lo);
  count = int(hi - lo);
}

// Shared edges count as inside. The far edges are added in long long because a caller's window may
// hold values whose int sum would overflow.
bool contains(const Rect &outer, const Rect &inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         (long long)inner.x + inner.width <= (long long)outer.x + outer.width &&
         (long long)inner.y + inner.height <= (long long)outer.y + outer.height;
}

// A window short of the reach on a side that is not the image's edge gives
// wrong pixels near that side, by many levels, not by a rounding step.
void check_window(const Tile &t, const Settings &settings, int channels,
                  const void *window, const void *out) {
  if (channels < 1)
    throw std::invalid_argument("channels is " + std::to_string(channels) +
                                "; it must be 1 or more");
  if (!window || !out)
    throw std::invalid_argument(
        "the window's pixels or the tile's output is null");
  // Worked out afresh from the tile and the settings, whatever plan_tiles gave. tile_window also
  // runs check_tile, so a tile outside the image is refused here, before the windows are compared.
  const Rect needed =
      tile_window(t.tile, t.image_width, t.image_height, settings);
  const Rect image{0, 0, t.image_width, t.image_height};
  // The window may be larger than needed, as long as it stays inside the image.
  if (!contains(t.window, needed) || !contains(image, t.window))
    throw std::invalid_argument(
        "the window " + text(t.window) + " of the tile " + text(t.tile) +
        " must hold " + text(needed) + " (the tile and the filter's reach of " +
        std::to_string(
            shock_reach(settings.sigma, settings.rho, settings.time)) +
        " pixels) and lie in the " + std::to_string(t.image_width) + " x " +
        std::to_string(t.image_height) + " image");
}

// filter works on a copy of the window and says whether it finished; only
// then does the tile go out.
template <typename T, typename Filter>
bool filter_tile(const T *window, const Tile &t, int channels,
                 const Settings &settings, T *out, Filter filter) {
  check_settings(settings);
  check_window(t, settings, channels, window, out);
  const Rect &w = t.window;
  const std::size_t row = std::size_t(w.width) * channels;
  // The filter changes its buffer in place, so the copy keeps the caller's window intact. It costs
  // memory for one more window.
  std::vector<T> work(window, window + row * w.height);
  if (!filter(work.data()))
    return false;
  const std::size_t tile_row = std::size_t(t.tile.width) * channels;
  // Output rows are packed, with no gap between them. For a 3-channel tile at 100, 40 in a window
  // 90 wide at 70, 10, row is 270 and the first sample copied is 30 * 270 + 30 * 3 = 8190.
  for (int y = 0; y < t.tile.height; ++y)
    std::memcpy(out + y * tile_row,
                work.data() + std::size_t(t.tile.y - w.y + y) * row +
                    std::size_t(t.tile.x - w.x) * channels,
                tile_row * sizeof(T));
  return true;
}

} // namespace

Rect tile_window(const Rect &tile, int image_width, int image_height,
                 const Settings &settings) {
  check_settings(settings);
  check_tile(tile, image_width, image_height);
  const long long reach =
      shock_reach(settings.sigma, settings.rho, settings.time);
  Rect w;
  // Each axis is clipped by itself, so a tile in a corner gets the margin only on its inner sides.
  grow(tile.x, tile.width, reach, image_width, w.x, w.width);
  grow(tile.y, tile.height, reach, image_height, w.y, w.height);
  return w;
}

std::vector<Tile> plan_tiles(int image_width, int image_height, int tile_width,
                             int tile_height, const Settings &settings) {
  check_settings(settings);
  if (tile_width < 1 || tile_height < 1)
    throw std::invalid_argument("tiles of " + std::to_string(tile_width) +
                                " x " + std::to_string(tile_height) +
                                " pixels; both sides must be 1 or more");
  // A 1 x 1 tile at the origin fits every image that has pixels, so this tests the image size
  // alone. Without it an image with a side of 0 would give an empty plan instead of an error.
  check_tile(Rect{0, 0, 1, 1}, image_width, image_height);
  std::vector<Tile> tiles;
  // Tiles come row by row, left to right. The counters are long long because the last addition may
  // pass INT_MAX when the image or tile side is close to it.
  for (long long y = 0; y < image_height; y += tile_height)
    for (long long x = 0; x < image_width; x += tile_width) {
      Tile t;
      // The last column and row hold what is left: an image 250 wide with tiles of 100 gets starts
      // 0, 100 and 200 and a last width of 50.
      t.tile = Rect{int(x), int(y),
                    int(std::min<long long>(tile_width, image_width - x)),
                    int(std::min<long long>(tile_height, image_height - y))};
      // Tiles never overlap, but windows of neighbouring tiles do once the reach is above 0.
      t.window = tile_window(t.tile, image_width, image_height, settings);
      t.image_width = image_width;
      t.image_height = image_height;
      tiles.push_back(t);
    }
  return tiles;
}

void fast_filter_tile_bytes(const unsigned char *window_pixels,
                            const Tile &tile, int channels,
                            const Settings &settings, unsigned char *tile_out,
                            ProgressFn progress, void *user, int threads) {
  // The result is dropped because the lambda can only return true. If the filter throws instead,
  // the copy-out is skipped and tile_out is left as it was.
  filter_tile(window_pixels, tile, channels, settings, tile_out,
              [&](unsigned char *work) {
                fast_filter_bytes_in_place(work, tile.window.width,
                                           tile.window.height, channels,
                                           settings, progress, user, threads);
                return true;
              });
}

void fast_filter_tile_floats(const float *window_samples, const Tile &tile,
                             int channels, const Settings &settings,
                             float *tile_out, ProgressFn progress, void *user,
                             int threads) {
  // Refused by its place in the whole image, before any work.
  check_settings(settings);
  // filter_tile repeats this check, but it has to run here first: it refuses a null window or a
  // channel count below 1 before the samples are looked at.
  check_window(tile, settings, channels, window_samples, tile_out);
  // Given the size of the whole window, not just of the tile, since samples in the margin feed the
  // tile's pixels too.
  detail::check_samples(window_samples, tile.window.width, tile.window.height,
                        channels, tile.window.x, tile.window.y);
  filter_tile(window_samples, tile, channels, settings, tile_out,
              [&](float *work) {
                fast_filter_floats_in_place(work, tile.window.width,
                                            tile.window.height, channels,
                                            settings, progress, user, threads);
                return true;
              });
}

bool fast_filter_tile_bytes_stoppable(const unsigned char *window_pixels,
                                      const Tile &tile, int channels,
                                      const Settings &settings,
                                      unsigned char *tile_out, GoOnFn go_on,
                                      void *user, int threads) {
  // A false result from the filter is passed on to the caller, and tile_out then keeps its earlier
  // contents.
  return filter_tile(window_pixels, tile, channels, settings, tile_out,
                     [&](unsigned char *work) {
                       return fast_filter_bytes_stoppable(
                           work, tile.window.width, tile.window.height,
                           channels, settings, go_on, user, threads);
                     });
}

bool fast_filter_tile_floats_stoppable(const float *window_samples,
                                       const Tile &tile, int channels,
                                       const Settings &settings,
                                       float *tile_out, GoOnFn go_on,
                                       void *user, int threads) {
  check_settings(settings);
  // Same order as in fast_filter_tile_floats: the window is checked before its samples, and both
  // before the copy is made.
  check_window(tile, settings, channels, window_samples, tile_out);
  detail::check_samples(window_samples, tile.window.width, tile.window.height,
                        channels, tile.window.x, tile.window.y);
  // The work is a copy, dropped when stopped: it may stop within a step.
  return filter_tile(window_samples, tile, channels, settings, tile_out,
                     [&](float *work) {
                       return fast_filter_floats_stoppable(
                           work, tile.window.width, tile.window.height,
                           channels, settings, go_on, user, threads, true);
                     });
}

} // namespace coherence_shock
