// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and writing image files through libvips (OpenEXR through the
// OpenEXR library), keeping their channel layout, bit depth, colour profile
// and metadata. Every codec error comes back as an exception whose message
// names the file; nothing is ever written half.
#ifndef SHOCK_CLI_IMAGE_IO_HPP
#define SHOCK_CLI_IMAGE_IO_HPP

#include "cli/exr_io.hpp"
#include "filter/coherence_shock.hpp"
#include "image/image.hpp"

#include <cstddef>
#include <memory>
#include <string>

typedef struct _VipsImage VipsImage;

using coherence_shock::FloatImage;

// How the file stores its samples.
enum class SampleDepth { u8, u16, f16, f32 };

struct ImageHeader {
  int width = 0, height = 0;
  int channels = 0; // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  SampleDepth depth = SampleDepth::u8;
  int pages = 1;     // pages, frames or parts; the first is read
  bool exr = false;  // read with OpenEXR
  bool jpeg = false; // read with libjpeg, whose data warnings stop the read
  bool png = false;
  // OpenEXR: where the pixels lie, kept when the output is OpenEXR too.
  ExrPlacement placement;
};

struct LoadedImage {
  ImageHeader header;
  // 8-bit files: the samples as bytes, the filter's 8-bit input.
  std::unique_ptr<unsigned char, void (*)(void *)> bytes{nullptr, nullptr};
  // Deeper files: the perceptual values as floats.
  std::unique_ptr<FloatImage> floats;
  // The profile and metadata to carry over, held by an empty image.
  VipsImage *metadata = nullptr;

  LoadedImage() = default;
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;
  ~LoadedImage();
};

void image_io_init(const char *argv0);
void image_io_exit();

// True when the output file name's extension has a writer.
bool can_write(const std::string &path);
// The extensions that have a writer, for messages.
std::string known_extensions();

// The file's size and layout from its header alone, without decoding.
ImageHeader read_header(const std::string &path);

// Bytes needed while one image of this header is filtered and saved.
std::size_t working_memory(const ImageHeader &header);

// Decodes the whole file; a truncated or damaged file is an error, and so
// is a float file with NaN or infinite samples.
void load_image(const std::string &path, const ImageHeader &header,
                LoadedImage &image);

// Writes through a temporary file in the target's folder that replaces the
// target only once complete and synced.
void save_image(const std::string &path, const LoadedImage &image);

#endif
