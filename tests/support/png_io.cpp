#include "tests/support/png_io.hpp"

#include <png.h>

#include <cstdio>
#include <stdexcept>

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

void write_png(const std::string &path, const PngData &png) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    throw std::runtime_error("cannot write " + path);
  png_structp p =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    std::fclose(f);
    throw std::runtime_error("libpng failed writing " + path);
  }
  png_init_io(p, f);
  png_set_IHDR(p, info, png.width, png.height, png.depth,
               colour_type(png.channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  const std::size_t row_samples = std::size_t(png.width) * png.channels;
  std::vector<unsigned char> row(row_samples * (png.depth / 8));
  for (int y = 0; y < png.height; ++y) {
    for (std::size_t i = 0; i < row_samples; ++i) {
      if (png.depth == 8) {
        row[i] = png.bytes[y * row_samples + i];
      } else {
        const unsigned short w = png.words[y * row_samples + i];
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
    png_read_row(p, row.data(), nullptr);
    for (std::size_t i = 0; i < row_samples; ++i) {
      if (out.depth == 8)
        out.bytes.push_back(row[i]);
      else
        out.words.push_back((unsigned short)(row[2 * i] << 8 | row[2 * i + 1]));
    }
  }
  png_destroy_read_struct(&p, &info, nullptr);
  std::fclose(f);
  return out;
}
