// SPDX-License-Identifier: GPL-3.0-or-later
// The tensor's channel count is checked in every build.
#ifdef NDEBUG
#undef NDEBUG
#endif
#include <cassert>

#include "filter/filter.hpp"
#include "filter/per_pixel.hpp"

namespace coherence_shock::detail {

Image dominant(const Image &st) {
  // The assertion's text is part of its report: keep it as written.
  // clang-format off
  assert(st.nchannels==3);
  // clang-format on
  Image out(st.width, st.height, 2);
  for (int y = 0; y < st.height; ++y)
    for (int x = 0; x < st.width; ++x) {
      float ex, ey;
      orientation(st(x, y, 0), st(x, y, 1), st(x, y, 2), ex, ey);
      out(x, y, 0) = ex;
      out(x, y, 1) = ey;
    }
  return out;
}

} // namespace coherence_shock::detail
