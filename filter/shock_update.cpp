#include "filter/filter.hpp"

#include <cmath>

// A difference that is not a number fails both comparisons and counts as 0.
static inline float pos(float d) { return d > 0.0f ? d : 0.0f; }
static inline float neg(float d) { return d < 0.0f ? d : 0.0f; }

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
      const bool erode = v(x, y, 0) > 0.0f;
      for (int k = 0; k < nc; ++k) {
        const float p0 = p(x, y, k);
        const float dxm = p0 - p(xm, y, k);
        const float dxp = p(xp, y, k) - p0;
        const float dym = p0 - p(x, ym, k);
        const float dyp = p(x, yp, k) - p0;
        float a, b, c, d;
        if (erode) {
          a = pos(dxm), b = neg(dxp), c = pos(dym), d = neg(dyp);
        } else {
          a = neg(dxm), b = pos(dxp), c = neg(dym), d = pos(dyp);
        }
        const float msq = ((a * a + b * b) + c * c) + d * d;
        const float m = float(std::sqrt(msq));
        out(x, y, k) = erode ? float(double(p0) - dt * double(m))
                             : float(double(p0) + dt * double(m));
      }
    }
  }
  return out;
}
