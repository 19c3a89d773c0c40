// SPDX-License-Identifier: GPL-3.0-or-later
// One image spread over tasks: each filters its share of the image's tiles
// into part files (the filter's samples in libvips' own format, labelled
// with the input and the settings they came from), and a join writes the
// output from the parts.
#ifndef SHOCK_IMAGEIO_TILE_PARTS_HPP
#define SHOCK_IMAGEIO_TILE_PARTS_HPP

#include "imageio/tiled_run.hpp"

#include <string>

struct PartsDone {
  int first = 0, last = 0; // the task's tiles: [first, last)
  int tiles = 0;           // all the image's tiles
  int filtered = 0, kept = 0;
  int damaged = 0; // of those filtered, parts whose checksum did not match
};

// Filters task's share (0 to tasks - 1) of the image's tiles of
// tile_size x tile_size into dir, one part per tile, each written to a
// temporary name and renamed. A part already there from the same input
// and settings is kept when its samples match its checksum.
PartsDone filter_parts(const TiledRun &run, int tile_size, int task, int tasks,
                       const std::string &dir);

// Writes output from the parts in dir; refuses, before writing anything,
// when a part is missing or comes from another input or other settings,
// and, leaving the output as it was, when a part's samples do not match
// its checksum.
void join_parts(const TiledRun &run, int tile_size, const std::string &dir,
                const std::string &output);

#endif
