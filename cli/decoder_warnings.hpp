// SPDX-License-Identifier: GPL-3.0-or-later
// Which decoder warnings mean that the image itself is damaged. libvips
// passes on, as warnings only, what libjpeg says about missing or corrupt
// image data ("premature end of data segment", "bad Huffman code", a scan
// that stops before the rows its header claims): the decoded image then has
// flat grey rows. Warnings about the file's other parts (extra bytes
// between segments or after the image, a damaged text chunk, unknown tags,
// odd Exif) leave the image whole and do not stop the file. Stray bytes
// after a scan has begun are damage: the scan held more than its blocks.
#ifndef SHOCK_CLI_DECODER_WARNINGS_HPP
#define SHOCK_CLI_DECODER_WARNINGS_HPP

#include <string>
#include <vector>

// True for a warning that leaves the image data whole. libjpeg's
// "extraneous bytes before marker" does so only when the bytes lie between
// the segments before the first scan: padded_header says whether they do.
bool harmless_warning(const std::string &line, bool padded_header);

// The reason to refuse the file, from the lines the decoder logged while
// reading it, or "" when none says that the image data is damaged. libjpeg
// names only the first of its warnings ("read gave N warnings" counts them):
// when there were others, they are taken as damage too.
std::string damage_in(const std::vector<std::string> &lines,
                      bool padded_header);

#endif
