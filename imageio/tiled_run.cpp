// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/tiled_run.hpp"
#include "filter/settings.h"

#include <algorithm>
#include <climits>
#include <cstring>

using coherence_shock::Rect;
using coherence_shock::Tile;

namespace {

// The buffers counted below fall short of a 1-gigapixel run's measured peak
// by up to 8 % (the image library's and the allocator's own): planned with
// room for that.
const long double kHeadroom = 1.15L;
// Rows of working memory the filter keeps besides its float image (band
// edges and per-thread rows), and rows the output pipeline holds.
const int kFilterRows = 64, kPipelineRows = 64;
// The decoder's blocks held at once in a sequential read: libtiff's own
// buffer and the image library's cache of the strips around the rows read
// (measured: about 4 strips of a float TIFF over the planned buffers).
const int kDecoderBlocks = 4;

// Maps one tile's progress onto the whole run. Its address goes to the filter as the user pointer,
// so it must live until that call returns.
struct Scaled {
  const TiledRun *run;
  double done, share;
};

// With done 0.5 and share 0.25, a tile that is 0.4 through is reported as 0.6.
void scaled_progress(double fraction, void *user) {
  const Scaled &s = *static_cast<const Scaled *>(user);
  if (s.run->progress)
    s.run->progress(s.done + fraction * s.share, s.run->user);
}

} // namespace

// Adds up the buffers that TileFilter, TiledSource and the output pipeline hold for the largest
// window, in long double so that the products cannot overflow an integer.
std::size_t tiled_memory(const ImageHeader &h, int tile_width, int tile_height,
                         const coherence_shock::Settings &settings) {
  const long double W = h.width, C = h.channels;
  const long double tw = std::min(tile_width, h.width);
  const long double th = std::min(tile_height, h.height);
  const long double reach =
      (long double)shock_reach(settings.sigma, settings.rho, settings.time);
  // The margin lies on both sides and is cut at the image's width: with a reach of 20, a tile 100
  // wide in an image 1000 wide has a window 140 wide.
  const long double ww = std::min(W, tw + 2 * reach);
  const long double wh = std::min((long double)h.height, th + 2 * reach);
  const long double ss = (long double)stored_sample_size(h);
  const long double fs = (long double)filter_sample_size(h);
  const bool u8 = h.depth == SampleDepth::u8;
  const long double band = W * wh * C * ss;
  // Zero matches the case in TileFilter::filter where full-width u8 rows go to the filter straight
  // from the band; the two conditions must change together.
  const long double window = (u8 && tw >= W) ? 0 : ww * wh * C * fs;
  const long double work = ww * wh * C * (fs + (u8 ? 4 : 0));
  const long double rows = ww * C * 4 * kFilterRows;
  const long double tile_out = tw * th * C * fs;
  const long double out_band = W * th * C * fs;
  const long double pipeline =
      W * C * (fs + 4) * std::min(h.height, kPipelineRows);
  const long double decoder =
      W * C * ss * kDecoderBlocks * std::min(h.block_rows, h.height);
  const long double bytes =
      kHeadroom *
      (band + window + work + rows + tile_out + out_band + pipeline + decoder);
  // Converting a value beyond the range of size_t is undefined, hence the cap.
  return bytes >= (long double)SIZE_MAX ? SIZE_MAX : std::size_t(bytes);
}

int strip_height_for(const ImageHeader &h,
                     const coherence_shock::Settings &settings,
                     std::size_t budget) {
  if (tiled_memory(h, h.width, 1, settings) > budget) {
    // A small budget against a TIFF of tall strips: the strips of the file
    // cannot be helped, so only what the tool holds is planned.
    if (h.block_rows == 0)
      return 0;
    // The recursion goes one level deep: with block_rows at 0, a budget too small for one row
    // returns 0 above.
    ImageHeader rows_alone = h;
    rows_alone.block_rows = 0;
    return strip_height_for(rows_alone, settings, budget);
  }
  // Binary search, valid because the estimate never falls as the tile height grows. lo is a height
  // known to fit, one row having passed above.
  int lo = 1, hi = h.height;
  while (lo < hi) {
    // Rounds up so that lo = mid moves on: with lo 4 and hi 5, mid is 5, while rounding down would
    // give 4 and loop for ever if 4 fits.
    const int mid = lo + (hi - lo + 1) / 2;
    if (tiled_memory(h, h.width, mid, settings) <= budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Windows count with their margins: areas of 6000 and 4000 give 0.6 and 0.4. The shares keep the
// plan's order, and an empty plan gives an empty list.
std::vector<double> work_shares(const std::vector<Tile> &plan) {
  long double total = 0;
  for (const Tile &t : plan)
    total += (long double)t.window.width * t.window.height;
  std::vector<double> shares;
  for (const Tile &t : plan)
    shares.push_back(
        double((long double)t.window.width * t.window.height / total));
  return shares;
}

// Keeps references, so run and input must outlive the filter.
TileFilter::TileFilter(const TiledRun &run, InputRows &input)
    : run_(run), input_(input),
      stored_row_(std::size_t(run.header.width) * run.header.channels *
                  stored_sample_size(run.header)) {}

// Makes band_ hold at least the input rows [y0, y1). A range already held reads nothing, and one
// that runs on past the band's end reads only the rows from band_y1_ on.
void TileFilter::hold_rows(int y0, int y1) {
  if (y0 >= band_y0_ && y1 <= band_y1_)
    return;
  const std::size_t need = std::size_t(y1 - y0) * stored_row_;
  // Sized once for the tallest window: growing would copy.
  if (band_.capacity() < need)
    band_.reserve(
        std::size_t(std::min<long long>(
            run_.header.height,
            (long long)(y1 - y0) + 2 * shock_reach(run_.settings.sigma,
                                                   run_.settings.rho,
                                                   run_.settings.time))) *
        stored_row_);
  if (y0 >= band_y0_ && y0 < band_y1_) {
    // The rows the windows share stay; the file is read on from the band's
    // end.
    const int keep = band_y1_ - y0;
    // The move comes before the resize, which may shrink the band: going from rows [0, 120) to
    // [80, 180), rows 80 to 119 move to the front, the band shrinks to 100 rows, and 60 rows are
    // read in after the 40 kept. memmove, because source and destination can overlap.
    std::memmove(band_.data(), band_.data() + (y0 - band_y0_) * stored_row_,
                 std::size_t(keep) * stored_row_);
    band_.resize(need);
    input_.read(band_y1_, y1 - band_y1_, band_.data() + keep * stored_row_);
  } else {
    band_.resize(need);
    input_.read(y0, y1 - y0, band_.data());
  }
  band_y0_ = y0;
  band_y1_ = y1;
}

void TileFilter::filter(const Tile &tile, void *out, double done,
                        double share) {
  const ImageHeader &h = run_.header;
  const Rect &w = tile.window;
  hold_rows(w.y, w.y + w.height);
  // The band may begin above this window when hold_rows returned early.
  const unsigned char *rows =
      band_.data() + std::size_t(w.y - band_y0_) * stored_row_;
  const bool u8 = h.depth == SampleDepth::u8;
  const void *window = rows;
  // The filter is given no row stride, so the window's rows must be packed. Band rows serve as
  // they are only for u8 at full width; a narrower window is cut out, and other depths are
  // converted as well.
  if (!u8 || w.x != 0 || w.width != h.width) {
    const std::size_t ss = stored_sample_size(h), fs = filter_sample_size(h);
    const std::size_t row = std::size_t(w.width) * h.channels * fs;
    if (window_.capacity() < row * w.height) {
      // Sized once for an inner tile's window: growing would copy.
      const long long reach = shock_reach(
          run_.settings.sigma, run_.settings.rho, run_.settings.time);
      window_.reserve(std::size_t(std::min<long long>(h.width, tile.tile.width +
                                                                   2 * reach)) *
                      std::size_t(std::min<long long>(
                          h.height, tile.tile.height + 2 * reach)) *
                      h.channels * fs);
    }
    window_.resize(row * w.height);
    for (int y = 0; y < w.height; ++y)
      stored_to_filter(
          h, run_.input,
          rows + y * stored_row_ + std::size_t(w.x) * h.channels * ss,
          std::size_t(w.width), window_.data() + y * row, w.y + y, 1);
    window = window_.data();
  }
  Scaled progress{&run_, done, share};
  if (u8)
    coherence_shock::fast_filter_tile_bytes(
        static_cast<const unsigned char *>(window), tile, h.channels,
        run_.settings, static_cast<unsigned char *>(out), scaled_progress,
        &progress, run_.threads);
  else
    coherence_shock::fast_filter_tile_floats(
        static_cast<const float *>(window), tile, h.channels, run_.settings,
        static_cast<float *>(out), scaled_progress, &progress, run_.threads);
}

namespace {

// The output's rows, filtered a row of tiles at a time as the writer asks
// for them.
class TiledSource : public RowSource {
public:
  // The tile sizes are divisors here and must be at least 1. Rounding up counts a partial last
  // tile: width 1000 in tiles of 300 gives 4 columns.
  TiledSource(const TiledRun &run, InputRows &input, int tile_width,
              int tile_height)
      : run_(run), input_(input), filter_(run, input),
        plan_(coherence_shock::plan_tiles(run.header.width, run.header.height,
                                          tile_width, tile_height,
                                          run.settings)),
        shares_(work_shares(plan_)), tile_height_(tile_height),
        columns_((run.header.width + tile_width - 1) / tile_width),
        tile_rows_((run.header.height + tile_height - 1) / tile_height),
        row_(std::size_t(run.header.width) * run.header.channels *
             filter_sample_size(run.header)) {}

  // A request may span tile rows: with tiles 256 high, rows 250 to 259 take six from the first and
  // four from the second. Only one tile row is held, so asking in rising order filters each one
  // once.
  void rows(int y, int count, void *filter) override {
    unsigned char *dest = static_cast<unsigned char *>(filter);
    for (int i = 0; i < count; ++i) {
      const int r = (y + i) / tile_height_;
      if (r != current_)
        make_row(r);
      std::memcpy(dest + i * row_,
                  band_.data() + std::size_t(y + i - r * tile_height_) * row_,
                  row_);
    }
  }

private:
  void make_row(int r) {
    const ImageHeader &h = run_.header;
    const std::size_t fs = filter_sample_size(h);
    double done = 0;
    // The plan is indexed row by row, so the tiles before r * columns_ are those of the rows
    // above.
    for (int i = 0; i < r * columns_; ++i)
      done += shares_[std::size_t(i)];
    band_.resize(std::size_t(plan_[std::size_t(r) * columns_].tile.height) *
                 row_);
    for (int c = 0; c < columns_; ++c) {
      const Tile &t = plan_[std::size_t(r) * columns_ + c];
      const std::size_t tile_row = std::size_t(t.tile.width) * h.channels * fs;
      tile_.resize(tile_row * t.tile.height);
      filter_.filter(t, tile_.data(), done,
                     shares_[std::size_t(r) * columns_ + c]);
      done += shares_[std::size_t(r) * columns_ + c];
      for (int y = 0; y < t.tile.height; ++y)
        std::memcpy(band_.data() + y * row_ +
                        std::size_t(t.tile.x) * h.channels * fs,
                    tile_.data() + y * tile_row, tile_row);
    }
    current_ = r;
    if (r == tile_rows_ - 1)
      input_.finish();
  }

  const TiledRun &run_;
  InputRows &input_;
  TileFilter filter_;
  std::vector<Tile> plan_;
  // Must stay declared after plan_, from which it is computed: members are initialised in
  // declaration order.
  std::vector<double> shares_;
  int tile_height_, columns_, tile_rows_;
  std::size_t row_;
  std::vector<unsigned char> band_, tile_;
  int current_ = -1;
};

} // namespace

void filter_in_tiles(const TiledRun &run, int tile_width, int tile_height,
                     const std::string &output) {
  tile_width = std::min(tile_width, run.header.width);
  tile_height = std::min(tile_height, run.header.height);
  // Declared first and so released last, after source and input are gone: the lock covers reading,
  // filtering and writing, which all happen inside save_streamed as it asks source for rows.
  auto lock = lock_image_io();
  InputRows input(run.input, run.header);
  TiledSource source(run, input, tile_width, tile_height);
  save_streamed(output, run.header, input.metadata(), source);
}
