// SPDX-License-Identifier: GPL-3.0-or-later
// Minimal binary PGM (P5) and PPM (P6) writing, 8 bits per sample.
#ifndef SHOCK_PNM_HPP
#define SHOCK_PNM_HPP

#include <string>
#include <vector>

struct PnmImage {
  int width = 0;
  int height = 0;
  int channels = 0; // 1 (P5) or 3 (P6)
  std::vector<unsigned char> bytes;
};

// Writes to a temporary name beside the target and renames it over the
// target when complete.
void write_pnm(const std::string &path, const PnmImage &image);

#endif
