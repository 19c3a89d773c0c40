// SPDX-License-Identifier: GPL-3.0-or-later
// Uncompressed TIFF strips and tiles against the sizes their rows need.
// libtiff decodes an uncompressed strip whose StripByteCounts entry is
// too small without a word when it can read past it, and the rows then come
// from the wrong bytes; a compressed strip's decoder sees its own end.
#ifndef SHOCK_IMAGEIO_TIFF_CHECK_HPP
#define SHOCK_IMAGEIO_TIFF_CHECK_HPP

#include <string>

// Checks the first page. Throws std::runtime_error naming the first strip
// or tile that holds fewer bytes than its pixels need. A file libtiff
// cannot open passes: the decoder then reports it. Returns the rows the
// decoder takes at once (a strip, or a row of tiles; 1 when unknown), whose
// buffers a run in strips counts.
int check_tiff_blocks(const std::string &path);

#endif
