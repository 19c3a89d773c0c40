// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"
#include "filter/per_pixel.hpp"

namespace coherence_shock::detail {

// Reduces each pixel's first three channels to one luma value, so the image needs at least three;
// further channels are ignored.
Image luma_image(const Image &image) {
  Image out(image.width, image.height, 1);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      out(x, y, 0) = luma(image(x, y, 0), image(x, y, 1), image(x, y, 2));
  return out;
}

} // namespace coherence_shock::detail
