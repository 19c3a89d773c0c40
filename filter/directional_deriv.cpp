// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"
#include "filter/per_pixel.hpp"

#include <algorithm>
#include <stdexcept>

namespace coherence_shock::detail {

// A kernel of w x h taps, tap (x, y) weighing weight(x, y).
template <typename Weight>
static Image make_kernel(int w, int h, Weight weight) {
  Image k(w, h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      k(x, y, 0) = weight(x, y);
  return k;
}

// Convolves the whole image three times, then at each pixel combines the three results by the
// direction in channels 0 and 1 and adds this up over the steering channels into one channel.
Image directional_deriv(const Image &image, const Image &direction, int steer) {
  if (direction.width != image.width || direction.height != image.height ||
      direction.nchannels < 2)
    throw std::invalid_argument(
        "directional_deriv: the direction field must have the image's width "
        "and height and at least two channels");

  const Image ixx =
      convolve(image, make_kernel(3, 1, [](int x, int) { return kSecond[x]; }));
  const Image iyy =
      convolve(image, make_kernel(1, 3, [](int, int y) { return kSecond[y]; }));
  // The table is indexed row first, the kernel column first.
  const Image ixy = convolve(
      image, make_kernel(3, 3, [](int x, int y) { return kMixed[y][x]; }));

  Image out(image.width, image.height, 1);
  out.fill(0.0f);
  // A steer above the channel count is cut to it, so 3 on a grey image reads channel 0 only; 0
  // leaves the output all zero.
  const int m = std::min(image.nchannels, steer);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      // The weights depend on the direction alone, so one set serves all k.
      const DerivWeights wgt =
          deriv_weights(direction(x, y, 0), direction(x, y, 1));
      for (int k = 0; k < m; ++k)
        out(x, y, 0) = out(x, y, 0) + deriv_term(wgt, ixx(x, y, k),
                                                 ixy(x, y, k), iyy(x, y, k));
    }
  return out;
}

} // namespace coherence_shock::detail
