// SPDX-License-Identifier: GPL-3.0-or-later
// OpenEXR files read and written with the OpenEXR library itself: the image
// library of the other formats only reads EXR, and always as four bands.
// Grey (Y), grey with alpha, RGB and RGBA keep their layout, and half
// samples stay half. Luminance/chroma files (Y, RY, BY, as OpenEXR's
// RgbaOutputFile writes them with WRITE_YC) are colour: the library turns
// them into RGB, and they are written as RGB. The data window's origin and
// the display window, by which compositing places a layer, are kept.
#ifndef SHOCK_IMAGEIO_EXR_IO_HPP
#define SHOCK_IMAGEIO_EXR_IO_HPP

#include <string>
#include <vector>

// Where an image's pixels lie.
struct ExrPlacement {
  int x = 0, y = 0;     // the data window's top left corner
  bool display = false; // false: the display window is the data window
  int display_min_x = 0, display_min_y = 0, display_max_x = 0,
      display_max_y = 0;
};

struct ExrHeader {
  int width = 0, height = 0, channels = 0;
  bool half = false; // every channel stored as 16-bit floats
  int parts = 1;
  ExrPlacement placement;
};

// True when the file starts with the EXR magic number.
bool is_exr_file(const std::string &path);

// The header alone. Throws std::runtime_error with the library's reason.
ExrHeader read_exr_header(const std::string &path);

// All samples, interleaved; throws on a truncated or damaged file, also
// one whose pixel blocks do not fill its data window.
void read_exr(const std::string &path, const ExrHeader &header, float *samples);

// Writes the interleaved samples to an open file, as 16-bit floats when
// half_samples and as 32-bit floats otherwise, placed as given; throws on
// any write error.
void write_exr(int fd, const std::string &name, int width, int height,
               int channels, bool half_samples, const float *samples,
               const ExrPlacement &placement);

#endif
