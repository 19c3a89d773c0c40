// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"
#include "filter/per_pixel.hpp"

#include <algorithm>

namespace coherence_shock::detail {

// Sums products of the horizontal and vertical differences over the first steer channels, or as
// many as the image has: gx * gx in channel 0, gx * gy in 1 and gy * gy in 2.
Image structure_tensor(const Image &image, int steer) {
  Image out(image.width, image.height, 3);
  // Needed because Image leaves its samples uninitialised and the loop below adds to them.
  out.fill(0.0f);

  Image horizontal(3, 1, 1), vertical(1, 3, 1);
  for (int i = 0; i < 3; ++i) {
    horizontal(i, 0, 0) = kCentral[i];
    vertical(0, i, 0) = kCentral[i];
  }
  const Image gx = convolve(image, horizontal);
  const Image gy = convolve(image, vertical);

  const int m = std::min(image.nchannels, steer);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int k = 0; k < m; ++k) {
        const float a = gx(x, y, k), b = gy(x, y, k);
        out(x, y, 0) = out(x, y, 0) + a * a;
        out(x, y, 1) = out(x, y, 1) + a * b;
        out(x, y, 2) = out(x, y, 2) + b * b;
      }
  return out;
}

} // namespace coherence_shock::detail
