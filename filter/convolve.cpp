// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"

#include <vector>

namespace coherence_shock::detail {

// Sums each pixel's neighbourhood, weighted by the kernel's channel 0 taken unflipped, into a new
// image of the same size, with every channel kept apart and coordinates past an edge going through
// mirror_index.
Image convolve(const Image &image, const Image &kernel) {
  const int w = image.width, h = image.height, nc = image.nchannels;
  const int kw = kernel.width, kh = kernel.height;
  const int cx = kw / 2, cy = kh / 2;
  Image out(w, h, nc);
  // One sum per channel, sized by the image rather than a fixed four.
  std::vector<float> acc(std::size_t(nc > 0 ? nc : 1));

  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < nc; ++c)
        acc[c] = 0.0f;
      for (int ky = 0; ky < kh; ++ky) {
        // With kh 3, cy is 1, so y 0 starts at row -1; the long long sum cannot overflow int.
        const int sy = mirror_index((long long)y + ky - cy, h);
        for (int kx = 0; kx < kw; ++kx) {
          const int sx = mirror_index((long long)x + kx - cx, w);
          const float wgt = kernel(kx, ky, 0);
          for (int c = 0; c < nc; ++c)
            acc[c] = acc[c] + wgt * image(sx, sy, c);
        }
      }
      for (int c = 0; c < nc; ++c)
        out(x, y, c) = acc[c];
    }
  return out;
}

} // namespace coherence_shock::detail
