// SPDX-License-Identifier: GPL-3.0-or-later
// Conversion between interleaved 8-bit samples and float images, shared by
// every entry that filters an 8-bit buffer so that all give the same bytes.
#ifndef SHOCK_BYTE_SAMPLES_HPP
#define SHOCK_BYTE_SAMPLES_HPP

#include "filter/filter.hpp"

namespace coherence_shock::detail {

// Each byte b becomes exactly float(b) / 255.0f. threads convert pieces of
// the buffer at once, each also the first to touch its part of the image.
Image image_from_bytes(const unsigned char *buffer, int width, int height,
                       int channels, int threads = 1);

// Each sample s becomes 255 * s truncated, clamped to 0 to 255.
void image_to_bytes(const Image &image, unsigned char *buffer, int threads = 1);

} // namespace coherence_shock::detail

#endif
