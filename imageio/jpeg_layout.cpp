// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/jpeg_layout.hpp"

#include <cstdio>
#include <memory>

namespace {

// Walks a JPEG's segments from marker to marker, using each one's length to jump over its
// contents, and notes the first frame marker; whatever stops the walk, the layout found so far is
// returned and FileCloser closes the file.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

JpegLayout read_jpeg_layout(const std::string &path) {
  JpegLayout layout;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  FILE *f = file.get();
  if (!f || std::getc(f) != 0xff || std::getc(f) != 0xd8)
    return layout;
  for (;;) {
    int c = std::getc(f);
    // Anything but 0xff where a marker belongs is skipped, as libjpeg does.
    while (c != EOF && c != 0xff)
      c = std::getc(f);
    // A marker may be preceded by several 0xff fill bytes; the first other byte is its code.
    while (c == 0xff)
      c = std::getc(f);
    if (c == EOF || c == 0xda || c == 0xd9)
      return layout;
    if (c == 0) // a stuffed zero as well
      continue;
    if (c >= 0xc0 && c <= 0xcf && c != 0xc4 && c != 0xc8 && c != 0xcc &&
        !layout.frame_marker)
      layout.frame_marker = c;
    const int hi = std::getc(f), lo = std::getc(f);
    // The length counts its own two bytes: 0x0011 is 17, so 15 more are skipped, and less than 2
    // is malformed.
    if (hi == EOF || lo == EOF || (hi << 8 | lo) < 2 ||
        std::fseek(f, (hi << 8 | lo) - 2, SEEK_CUR) != 0)
      return layout;
  }
}
