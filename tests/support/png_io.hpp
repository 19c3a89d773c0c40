// SPDX-License-Identifier: GPL-3.0-or-later
// PNG files written and read with libpng, apart from GEGL, so that the tests
// see the bytes a file really holds.
#ifndef SHOCK_TEST_PNG_IO_HPP
#define SHOCK_TEST_PNG_IO_HPP

#include <string>
#include <vector>

struct PngData {
  int width = 0, height = 0, channels = 0, depth = 8;
  std::vector<unsigned char> bytes;  // depth 8: one byte a sample
  std::vector<unsigned short> words; // depth 16: one word a sample
  std::vector<unsigned char> icc;    // the iCCP profile, when there is one
  std::string comment;               // a tEXt "Comment", when there is one
};

// A small but well-formed ICC profile (a monitor RGB profile with no tags)
// for tests that check a profile is carried over.
std::vector<unsigned char> test_icc_profile();

void write_png(const std::string &path, const PngData &png);
// Throws std::runtime_error when the file is not a PNG.
PngData read_png(const std::string &path);

#endif
