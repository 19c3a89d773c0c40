// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace coherence_shock::detail {

// Smooths an image with a separable Gaussian: a normalised one-row kernel is built, copied into a
// column, and convolve runs with each in turn. A scale becomes a radius by rounding three times it
// up, so 0.5 gives 2. gauss_filter takes its radius from the caller, independently of sigma.
int gauss_radius(double s) {
  const double r = std::ceil(3.0 * s);
  // Written as a negation so that a NaN also gives 0 and never reaches the int conversion.
  if (!(r > 0.0))
    return 0;
  if (r > double(INT_MAX))
    return INT_MAX;
  return int(r);
}

Image gauss_kernel(float sigma, int radius) {
  if (radius < 0)
    radius = 0;
  if (radius > (INT_MAX - 1) / 2)
    throw std::invalid_argument("gauss_filter: radius " +
                                std::to_string(radius) +
                                " is too large; the kernel's 2 * radius + 1 "
                                "taps must fit an int");
  Image k(2 * radius + 1, 1, 1);
  const double d = double((sigma + sigma) * sigma);
  if (!(d > 0.0)) {
    // sigma 0 (or one whose square underflows) has no Gaussian: keep the
    // image as it is.
    k.fill(0.0f);
    k(radius, 0, 0) = 1.0f;
    return k;
  }
  double sum = 0.0;
  for (int i = 0; i <= radius; ++i) {
    const double e = std::exp(-(double(i) * double(i)) / d);
    k(radius - i, 0, 0) = float(e);
    k(radius + i, 0, 0) = float(e);
    // The unrounded e goes into the sum.
    sum += (i == 0 ? e : 2.0 * e);
  }
  // With sigma 1 and radius 1, d is 2 and sum about 2.213, giving weights near 0.274, 0.452,
  // 0.274.
  k.scale(1.0 / sum);
  return k;
}

Image gauss_filter(const Image &image, float sigma, int radius) {
  const Image row = gauss_kernel(sigma, radius);
  Image column(1, row.width, 1);
  for (int i = 0; i < row.width; ++i)
    column(0, i, 0) = row(i, 0, 0);
  const Image tmp = convolve(image, row);
  return convolve(tmp, column);
}

} // namespace coherence_shock::detail
