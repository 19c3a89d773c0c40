// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/png_io.hpp"

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

// Counts other than 1 to 3 all fall to RGBA.
static int colour_type(int channels) {
  switch (channels) {
  case 1:
    return PNG_COLOR_TYPE_GRAY;
  case 2:
    return PNG_COLOR_TYPE_GRAY_ALPHA;
  case 3:
    return PNG_COLOR_TYPE_RGB;
  default:
    return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

// The caller must fill bytes for depth 8, or words for depth 16, with width * height * channels
// samples, top row first; the sizes are not checked.
void write_png(const std::string &path, const PngData &png) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    throw std::runtime_error("cannot write " + path);
  png_structp p =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports an error by jumping back here, so this is set before png_init_io and the calls
  // that follow it. The branch frees libpng's structures and closes the file before it throws.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    std::fclose(f);
    throw std::runtime_error("libpng failed writing " + path);
  }
  png_init_io(p, f);
  png_set_IHDR(p, info, png.width, png.height, png.depth,
               colour_type(png.channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!png.icc.empty())
    png_set_iCCP(p, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                 png.icc.data(), png_uint_32(png.icc.size()));
  png_text text;
  if (!png.comment.empty()) {
    text = png_text();
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char *>("Comment");
    text.text = const_cast<char *>(png.comment.c_str());
    png_set_text(p, info, &text, 1);
  }
  // The profile and the comment must be set by now, as this call writes the chunks that come
  // before the pixels.
  png_write_info(p, info);
  const std::size_t row_samples = std::size_t(png.width) * png.channels;
  std::vector<unsigned char> row(row_samples * (png.depth / 8));
  for (int y = 0; y < png.height; ++y) {
    for (std::size_t i = 0; i < row_samples; ++i) {
      if (png.depth == 8) {
        row[i] = png.bytes[y * row_samples + i];
      } else {
        const unsigned short w = png.words[y * row_samples + i];
        // PNG keeps 16-bit samples high byte first whatever the machine: 0x1234 is stored as 0x12,
        // 0x34.
        row[2 * i] = (unsigned char)(w >> 8);
        row[2 * i + 1] = (unsigned char)(w & 0xff);
      }
    }
    png_write_row(p, row.data());
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  std::fclose(f);
}

PngData read_png(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    throw std::runtime_error("cannot open " + path);
  png_structp p =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(f);
    throw std::runtime_error("not a PNG: " + path);
  }
  png_init_io(p, f);
  png_read_info(p, info);
  PngData out;
  out.width = int(png_get_image_width(p, info));
  out.height = int(png_get_image_height(p, info));
  out.channels = png_get_channels(p, info);
  out.depth = png_get_bit_depth(p, info);
  const std::size_t row_bytes = png_get_rowbytes(p, info);
  std::vector<unsigned char> row(row_bytes);
  const std::size_t row_samples = std::size_t(out.width) * out.channels;
  for (int y = 0; y < out.height; ++y) {
    // No transformations are set, so the row holds the samples as the file has them.
    png_read_row(p, row.data(), nullptr);
    for (std::size_t i = 0; i < row_samples; ++i) {
      if (out.depth == 8)
        out.bytes.push_back(row[i]);
      else
        out.words.push_back((unsigned short)(row[2 * i] << 8 | row[2 * i + 1]));
    }
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  // The call returns 0 when the file has no profile, and icc then stays empty.
  if (png_get_iCCP(p, info, &name, &compression, &profile, &length))
    out.icc.assign(profile, profile + length);
  // Text chunks may follow the pixels, so the rest of the file is read before the comment is
  // looked up.
  png_read_end(p, info);
  png_textp texts = nullptr;
  const int n = png_get_text(p, info, &texts, nullptr);
  // With several comments the last one wins.
  for (int i = 0; i < n; ++i)
    if (std::string(texts[i].key) == "Comment")
      out.comment = texts[i].text;
  // This frees the profile and the texts too, which is why out took copies of them above.
  png_destroy_read_struct(&p, &info, nullptr);
  std::fclose(f);
  return out;
}

std::vector<unsigned char> test_icc_profile() {
  std::vector<unsigned char> icc(512, 0);
  // ICC numbers are stored high byte first.
  auto put32 = [&](std::size_t at, unsigned long v) {
    for (int i = 0; i < 4; ++i)
      icc[at + i] = (unsigned char)(v >> (24 - 8 * i));
  };
  auto put4 = [&](std::size_t at, const char *tag) {
    for (int i = 0; i < 4; ++i)
      icc[at + i] = (unsigned char)tag[i];
  };
  // ICC fixed-point numbers with 16 fraction bits: 0x00010000 is 1.0 and 0x0000F6D6 is 63190 /
  // 65536, about 0.9642.
  const unsigned long d50[3] = {0x0000F6D6, 0x00010000, 0x0000D32D};
  put32(0, 512);        // size
  put32(8, 0x02100000); // version 2.1
  put4(12, "mntr");     // a display profile
  put4(16, "RGB ");     // of RGB data
  put4(20, "XYZ ");     // connection space
  put4(36, "acsp");     // the signature
  for (int i = 0; i < 3; ++i)
    put32(68 + 4 * i, d50[i]); // the connection space's white
  put32(128, 1);               // one tag: the media white point
  put4(132, "wtpt");
  // Offset, then size: the 20 bytes from 144 are the type, four zero bytes and three numbers,
  // ending at 164, where the filler starts.
  put32(136, 144);
  put32(140, 20);
  put4(144, "XYZ ");
  for (int i = 0; i < 3; ++i)
    put32(152 + 4 * i, d50[i]);
  // Bytes no tag refers to, that do not compress: libpng's reader takes an
  // iCCP chunk of fewer than 92 bytes for a truncated one.
  std::uint32_t seed = 12345;
  for (std::size_t i = 164; i < icc.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    icc[i] = (unsigned char)(seed >> 24);
  }
  return icc;
}
