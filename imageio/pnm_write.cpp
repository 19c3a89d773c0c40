// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/safe_file.hpp"
#include "imageio/samples.hpp"
#include "imageio/writers.hpp"

#include <vector>

namespace imageio_detail {

namespace {

// Writes binary PGM or PPM, either from a whole image or row by row from a RowSource. Both ways
// begin with the same header, whose kind and maxval fix what must follow: one or three channels,
// in bytes for 8-bit images and in big-endian 16-bit words for any other depth. Alpha has no place
// in these kinds and is left out.
std::string pnm_header(const ImageHeader &h) {
  const int colours = h.channels >= 3 ? 3 : 1;
  const bool eight = h.depth == SampleDepth::u8;
  return "P" + std::to_string(colours == 3 ? 6 : 5) + "\n" +
         std::to_string(h.width) + " " + std::to_string(h.height) + "\n" +
         (eight ? "255" : "65535") + "\n";
}

} // namespace

void write_pnm(int fd, const LoadedImage &image) {
  const ImageHeader &h = image.header;
  // Must match the choice in pnm_header(): 1 or 2 channels give one, 3 or 4 give three.
  const int colours = h.channels >= 3 ? 3 : 1;
  const bool eight = h.depth == SampleDepth::u8;
  const std::string header = pnm_header(h);
  write_all(fd, header.data(), header.size());
  if (eight) {
    const auto s = integer_samples<unsigned char>(image, colours, 255);
    write_all(fd, s.data(), s.size());
  } else {
    const auto s = integer_samples<unsigned short>(image, colours, 65535);
    // Split by shifts, so the order does not depend on the machine: 0x1234 becomes 0x12, 0x34.
    std::vector<unsigned char> be(s.size() * 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
      be[2 * i] = (unsigned char)(s[i] >> 8);
      be[2 * i + 1] = (unsigned char)(s[i] & 0xff);
    }
    write_all(fd, be.data(), be.size());
  }
}

// Holds one row at a time in three buffers that are reused: filter as the source delivers it, out
// in the file's sample size with all channels, packed as it is written.
void write_pnm_streamed(int fd, const ImageHeader &h, RowSource &source,
                        std::string &source_error) {
  const std::string header = pnm_header(h);
  write_all(fd, header.data(), header.size());
  const OutputSamples kind =
      h.depth == SampleDepth::u8 ? OutputSamples::u8 : OutputSamples::u16;
  const int colours = h.channels >= 3 ? 3 : 1;
  const std::size_t os = output_sample_size(kind);
  const std::size_t pixels = std::size_t(h.width);
  std::vector<unsigned char> filter(pixels * h.channels *
                                    filter_sample_size(h)),
      out(pixels * h.channels * os), packed(pixels * colours * os);
  for (int y = 0; y < h.height; ++y) {
    // Only the source's failures are noted in source_error; one from write_all() passes without
    // it, so the caller can tell the two apart.
    try {
      source.rows(y, 1, filter.data());
    } catch (const std::exception &e) {
      source_error = e.what();
      throw;
    }
    // Converts all channels; the loop after it picks the colours. With 4 channels of 2 bytes,
    // pixel 1 starts at byte 8 of out but at byte 6 of packed, and packed[6] takes out[9].
    filter_to_output(h, kind, filter.data(), pixels, out.data());
    // Alpha dropped; words big-endian.
    for (std::size_t p = 0; p < pixels; ++p)
      for (int k = 0; k < colours; ++k)
        for (std::size_t b = 0; b < os; ++b)
          packed[(p * colours + k) * os + b] =
              out[(p * h.channels + k) * os + (os == 2 ? 1 - b : b)];
    write_all(fd, packed.data(), packed.size());
  }
}

} // namespace imageio_detail
