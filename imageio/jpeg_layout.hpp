// SPDX-License-Identifier: GPL-3.0-or-later
// The layout of a JPEG file's header, read by walking its marker segments
// up to the first scan.
#ifndef SHOCK_IMAGEIO_JPEG_LAYOUT_HPP
#define SHOCK_IMAGEIO_JPEG_LAYOUT_HPP

#include <string>

struct JpegLayout {
  // The start-of-frame marker (0xc0 to 0xcf but for 0xc4, 0xc8 and 0xcc),
  // 0 when none comes before the first scan.
  int frame_marker = 0;
};

// Reads the layout; an unreadable file gives an empty one.
JpegLayout read_jpeg_layout(const std::string &path);

#endif
