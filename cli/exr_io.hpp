// SPDX-License-Identifier: GPL-3.0-or-later
// OpenEXR files read and written with the OpenEXR library itself: the image
// library of the other formats only reads EXR, and always as four bands.
// Grey (Y), grey with alpha, RGB and RGBA keep their layout, and half
// samples stay half.
#ifndef SHOCK_CLI_EXR_IO_HPP
#define SHOCK_CLI_EXR_IO_HPP

#include <string>
#include <vector>

struct ExrHeader {
  int width = 0, height = 0, channels = 0;
  bool half = false; // every channel stored as 16-bit floats
  int parts = 1;
};

// True when the file starts with the EXR magic number.
bool is_exr_file(const std::string &path);

// The header alone. Throws std::runtime_error with the library's reason.
ExrHeader read_exr_header(const std::string &path);

// All samples, interleaved; throws on a truncated or damaged file, also
// one whose pixel blocks do not fill its data window.
void read_exr(const std::string &path, const ExrHeader &header, float *samples);

// Writes the interleaved samples to an open file, as 16-bit floats when
// half_samples and as 32-bit floats otherwise; throws on any write error.
void write_exr(int fd, const std::string &name, int width, int height,
               int channels, bool half_samples, const float *samples);

#endif
