// The tensor's channel count is checked in every build.
#ifdef NDEBUG
#undef NDEBUG
#endif
#include <cassert>

#include "filter/filter.hpp"

#include <algorithm>
#include <cmath>

Image dominant(const Image &st) {
  // The assertion's text is part of its report: keep it as written.
  // clang-format off
  assert(st.nchannels==3);
  // clang-format on
  Image out(st.width, st.height, 2);
  for (int y = 0; y < st.height; ++y)
    for (int x = 0; x < st.width; ++x) {
      const double j11 = st(x, y, 0), j12 = st(x, y, 1), j22 = st(x, y, 2);
      const double b = -(j11 + j22);
      // Rounding can leave the discriminant of a (semi-)definite tensor a
      // hair below zero.
      const double d = std::max(b * b + (j11 * j22 - j12 * j12) * (-4.0), 0.0);
      const double root = std::sqrt(d);
      const double l1 = (root - b) * 0.5;
      const double l2 = (-b - root) * 0.5;
      const double lambda = std::fabs(l1) > std::fabs(l2) ? l1 : l2;
      const float v = float((lambda - j22) / j12);
      const float vv = v * v;
      float ex, ey;
      if (j12 == 0.0 || !std::isfinite(vv)) {
        // A diagonal (or degenerate) tensor: its eigenvectors are the axes.
        ex = j11 >= j22 ? 1.0f : 0.0f;
        ey = j11 >= j22 ? 0.0f : 1.0f;
      } else {
        const double n = std::sqrt(double(vv) + 1.0);
        ex = float(v / n);
        ey = float(1.0 / n);
      }
      out(x, y, 0) = ex;
      out(x, y, 1) = ey;
    }
  return out;
}
