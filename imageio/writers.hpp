// SPDX-License-Identifier: GPL-3.0-or-later
// The output formats by extension, and what their writers share: the
// samples each stores, the library's image over them and the encoders.
// Internal to imageio/.
#ifndef SHOCK_IMAGEIO_WRITERS_HPP
#define SHOCK_IMAGEIO_WRITERS_HPP

#include "imageio/image_io.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace imageio_detail {

enum class Writer { none, png, jpeg, tiff, webp, exr, pnm };

Writer writer_for(const std::string &path);

OutputSamples output_samples_for(const ImageHeader &h, Writer writer);

// Classic TIFF ends at 4 GiB of offsets; larger outputs are BigTIFF, decided
// from the raw samples so that whole and streamed runs agree.
bool needs_bigtiff(const ImageHeader &h, OutputSamples samples);

// The samples' image given the interpretation, resolution, profile and
// metadata the output carries.
void describe_output(VipsImage *samples, const ImageHeader &h,
                     OutputSamples kind, VipsImage *metadata, VipsImage **out);

// Encodes image into fd with the writer's library.
void save_with_vips(int fd, Writer writer, VipsImage *image, bool bigtiff);

// A sample as the output's integer depth: bytes of the 8-bit path pass
// unchanged, floats are clamped and rounded.
template <typename T>
std::vector<T> integer_samples(const LoadedImage &image, int colours,
                               double max) {
  const ImageHeader &h = image.header;
  const std::size_t pixels = std::size_t(h.width) * h.height;
  std::vector<T> out(pixels * std::size_t(colours));
  for (std::size_t p = 0; p < pixels; ++p)
    for (int k = 0; k < colours; ++k) {
      const std::size_t i = p * std::size_t(h.channels) + std::size_t(k);
      if (image.bytes) {
        out[p * colours + k] = T(image.bytes.get()[i]);
      } else {
        const double v =
            std::min(1.0, std::max(0.0, double(image.floats->data.get()[i])));
        out[p * colours + k] = T(std::lround(v * max));
      }
    }
  return out;
}

// Binary PGM (grey) or PPM (colour), alpha dropped: 8-bit files at maxval
// 255, deeper ones at 65535 in big-endian words. The streamed form takes
// the rows from source; a failure of the source is kept in source_error.
void write_pnm(int fd, const LoadedImage &image);
void write_pnm_streamed(int fd, const ImageHeader &h, RowSource &source,
                        std::string &source_error);

} // namespace imageio_detail

#endif
