#include "filter/filter.hpp"
#include "filter/per_pixel.hpp"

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
      for (int k = 0; k < nc; ++k)
        out(x, y, k) = upwind(p(x, y, k), p(xm, y, k), p(xp, y, k), p(x, ym, k),
                              p(x, yp, k), erode, dt);
    }
  }
  return out;
}
