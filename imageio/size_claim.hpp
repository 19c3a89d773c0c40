// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a compressed file is large enough for the image its header
// claims. A short file with an edited header would otherwise be decoded to
// its end, at the claimed size, before its missing data is noticed.
#ifndef SHOCK_IMAGEIO_SIZE_CLAIM_HPP
#define SHOCK_IMAGEIO_SIZE_CLAIM_HPP

#include <string>

enum class ClaimFormat { png, jpeg };

// Throws std::runtime_error with the reason (without the file's name) when
// a file of this format and size cannot hold width x height pixels.
void check_size_claim(const std::string &path, ClaimFormat format, int width,
                      int height);

#endif
