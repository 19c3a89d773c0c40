// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's own check of a PBM/PGM/PPM/PFM file before libvips decodes it:
// libvips accepts headers with a zero, negative or overflowing size or
// maxval and a PFM scale of 0 or NaN, and reads an ASCII file that ends
// before its samples do as an image with black rows, slowly.
#ifndef SHOCK_IMAGEIO_PNM_CHECK_HPP
#define SHOCK_IMAGEIO_PNM_CHECK_HPP

#include <string>

// The largest width or height libvips can hold.
constexpr long kMaxPnmSide = 10000000;

// Throws std::runtime_error with the reason (without the file's name) when
// the header is malformed or the file cannot hold the samples it claims.
// The header is checked, and the file's size against it, before any sample
// is read, so a short file claiming a large image is refused at once; the
// samples of an ASCII file are then read and counted.
void check_pnm(const std::string &path);

#endif
