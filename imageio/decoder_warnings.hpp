// SPDX-License-Identifier: GPL-3.0-or-later
// Which decoder warnings mean that the image itself is damaged. libvips
// passes on, as warnings only, what libjpeg says about missing or corrupt
// image data ("premature end of data segment", "bad Huffman code", a scan
// that stops before the rows its header claims): the decoded image then has
// flat grey rows. Warnings about the file's other parts (extra bytes
// between segments or after the image, a damaged text chunk, unknown tags,
// odd Exif) leave the image whole and do not stop the file. Stray bytes
// are harmless only where jpeg_check.hpp finds them so, between the
// header's segments; after a scan has begun they are damage: the scan held
// more than its blocks.
#ifndef SHOCK_IMAGEIO_DECODER_WARNINGS_HPP
#define SHOCK_IMAGEIO_DECODER_WARNINGS_HPP

#include <string>
#include <vector>

// True for a warning that leaves the image data whole. libjpeg's
// "extraneous bytes before marker" does so only when it is one of the
// header's harmless_padding warnings, which libjpeg gives first.
bool harmless_warning(const std::string &line, int harmless_padding);

// The reason to refuse the file, from the lines the decoder logged while
// reading it, or "" when none says that the image data is damaged. libjpeg
// names only the first of its warnings ("read gave N warnings" counts them):
// any beyond the header's harmless padding (or beyond the one named, when
// there was none) are taken as damage too.
std::string damage_in(const std::vector<std::string> &lines,
                      int harmless_padding);

#endif
