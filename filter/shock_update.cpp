// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"
#include "filter/per_pixel.hpp"

namespace coherence_shock::detail {

// Advances an image by one step of size dt, pixel by pixel, from the pixel and its four direct
// neighbours. The sign of v's channel 0 sets one erode flag per pixel, shared by all its channels.
// Both functions read only the previous image and write a new one, so the scan order does not
// affect the result. The first steps each channel from its own values, while the second takes
// shares from the luma and applies them to the three colours.
Image shock_update(const Image &previous, const Image &v, double dt) {
  const Image &p = previous;
  const int w = p.width, h = p.height, nc = p.nchannels;
  Image out(w, h, nc);
  for (int y = 0; y < h; ++y) {
    // Beyond the border the pixel stands in for its missing neighbour.
    const int ym = y > 0 ? y - 1 : 0;
    const int yp = y + 1 < h ? y + 1 : h - 1;
    for (int x = 0; x < w; ++x) {
      const int xm = x > 0 ? x - 1 : 0;
      const int xp = x + 1 < w ? x + 1 : w - 1;
      // Zero counts as not eroding, and so does NaN, because the comparison is false for both.
      const bool erode = v(x, y, 0) > 0.0f;
      for (int k = 0; k < nc; ++k)
        out(x, y, k) = upwind(p(x, y, k), p(xm, y, k), p(xp, y, k), p(x, ym, k),
                              p(x, yp, k), erode, dt);
    }
  }
  return out;
}

// Needs at least three channels: the luma and the colour loop read channels 0 to 2 unchecked.
// links_channels admits only 3 or 4.
Image shock_update_linked(const Image &previous, const Image &v, double dt) {
  const Image &p = previous;
  const int w = p.width, h = p.height, nc = p.nchannels;
  auto y = [&p](int x, int yy) {
    return luma(p(x, yy, 0), p(x, yy, 1), p(x, yy, 2));
  };
  Image out(w, h, nc);
  for (int yy = 0; yy < h; ++yy) {
    const int ym = yy > 0 ? yy - 1 : 0;
    const int yp = yy + 1 < h ? yy + 1 : h - 1;
    for (int x = 0; x < w; ++x) {
      const int xm = x > 0 ? x - 1 : 0;
      const int xp = x + 1 < w ? x + 1 : w - 1;
      const bool erode = v(x, yy, 0) > 0.0f;
      // Computed once per pixel, so that all three colours are mixed with the same shares.
      const LinkedShares s = linked_shares(y(x, yy), y(xm, yy), y(xp, yy),
                                           y(x, ym), y(x, yp), erode, dt);
      for (int k = 0; k < 3; ++k)
        out(x, yy, k) = linked_mix(s, p(x, yy, k), p(xm, yy, k), p(xp, yy, k),
                                   p(x, ym, k), p(x, yp, k));
      // Alpha keeps its own upwind step, with the colours' decision.
      for (int k = 3; k < nc; ++k)
        out(x, yy, k) = upwind(p(x, yy, k), p(xm, yy, k), p(xp, yy, k),
                               p(x, ym, k), p(x, yp, k), erode, dt);
    }
  }
  return out;
}

} // namespace coherence_shock::detail
