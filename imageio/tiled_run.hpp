// SPDX-License-Identifier: GPL-3.0-or-later
// Filtering an image in tiles with the filter's reach as margin, reading
// the input in bands of rows and writing the output as its rows come: the
// memory follows the tiles, not the image, and the bytes are those of a
// whole-image run.
#ifndef SHOCK_IMAGEIO_TILED_RUN_HPP
#define SHOCK_IMAGEIO_TILED_RUN_HPP

#include "filter/coherence_shock.hpp"
#include "imageio/image_io.hpp"

#include <cstddef>
#include <string>
#include <vector>

struct TiledRun {
  std::string input;
  ImageHeader header;
  coherence_shock::Settings settings;
  int threads = 1;
  coherence_shock::ProgressFn progress = nullptr;
  void *user = nullptr;
};

// Bytes a run in tiles of tile_width x tile_height takes at most, the
// process's own libraries included.
std::size_t tiled_memory(const ImageHeader &header, int tile_width,
                         int tile_height,
                         const coherence_shock::Settings &settings);

// The tallest full-width strips whose run fits in budget bytes; 0 when not
// even strips of one row do.
int strip_height_for(const ImageHeader &header,
                     const coherence_shock::Settings &settings,
                     std::size_t budget);

// Filters tiles of one image from a band of the input's rows that moves
// down as the tiles do.
class TileFilter {
public:
  TileFilter(const TiledRun &run, InputRows &input);

  // Filters tile into out (its pixels, in the filter's samples); the
  // progress goes from done to done + share of the run.
  void filter(const coherence_shock::Tile &tile, void *out, double done,
              double share);

private:
  void hold_rows(int y0, int y1);

  const TiledRun &run_;
  InputRows &input_;
  std::size_t stored_row_;
  std::vector<unsigned char> band_, window_;
  int band_y0_ = 0, band_y1_ = 0;
};

// The share of the filtering work that each tile of a plan is: its window's
// area over that of all windows.
std::vector<double> work_shares(const std::vector<coherence_shock::Tile> &plan);

// Filters the whole input in tiles of tile_width x tile_height into output.
void filter_in_tiles(const TiledRun &run, int tile_width, int tile_height,
                     const std::string &output);

#endif
