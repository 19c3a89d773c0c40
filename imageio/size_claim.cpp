// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/size_claim.hpp"
#include "imageio/jpeg_layout.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace {

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

std::string bytes_text(unsigned long long n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

} // namespace

void check_size_claim(const std::string &path, ClaimFormat format, int width,
                      int height) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  struct stat st;
  if (!file || fstat(fileno(file.get()), &st) != 0)
    throw std::runtime_error(std::strerror(errno));
  const unsigned long long size = (unsigned long long)st.st_size;
  const unsigned long long w = (unsigned long long)width,
                           h = (unsigned long long)height;
  unsigned long long least = 0;
  if (format == ClaimFormat::png) {
    // Every row holds a filter byte and at least one bit a pixel, and
    // deflate shrinks data at most 1032 times.
    least = h * (1 + (w + 7) / 8) / 1032;
  } else {
    // With Huffman coding (sequential, progressive or lossless) every 8 x 8
    // block of the full-resolution component costs at least one bit in
    // each scan that holds it. Arithmetic coding has no such floor.
    const int sof = read_jpeg_layout(path).frame_marker;
    if (sof < 0xc0 || sof > 0xc3)
      return;
    least = ((w + 7) / 8) * ((h + 7) / 8) / 8;
  }
  if (size < least)
    throw std::runtime_error(
        "its header claims " + std::to_string(width) + " x " +
        std::to_string(height) + " pixels, which need at least " +
        bytes_text(least) + "; the file has " + bytes_text(size));
}
