// SPDX-License-Identifier: GPL-3.0-or-later
// Stray bytes in a JPEG header, judged by where libjpeg finds them. libjpeg
// skips bytes that are not a marker with an "extraneous bytes before
// marker" warning. After a segment whose contents it skips (APPn, COM) the
// bytes are padding and the image decodes the same. After a segment it
// reads by its length (quantization or Huffman tables, the frame, the
// restart interval) they mean that the length no longer fits the contents:
// a slice was added to or taken from the tables, which then decode wrong.
#ifndef SHOCK_IMAGEIO_JPEG_CHECK_HPP
#define SHOCK_IMAGEIO_JPEG_CHECK_HPP

#include <string>

// The number of harmless "extraneous bytes" warnings libjpeg gives before
// the first scan. Throws std::runtime_error naming the damage when stray
// bytes follow a segment that libjpeg reads. A header libjpeg cannot read
// gives 0: the decoder then reports it.
int harmless_header_padding(const std::string &path);

#endif
