#include "filter/filter.hpp"

#include <cstdio>

Image shock_enhance(const Image &image, double dt, int steps, double sigma,
                    double rho, ShockProgress progress) {
  Image w = image.copy();
  for (int i = 0; i < steps; ++i) {
    if (progress)
      progress(double(i) / steps);
    else
      std::printf("iteration: %d/%d\n", i, steps);

    const Image s = gauss_filter(w, float(sigma), gauss_radius(sigma));
    // The tensor comes from the working image itself, not from s.
    const Image t = structure_tensor(w);
    const Image tr = gauss_filter(t, float(rho), gauss_radius(rho));
    const Image dir = dominant(tr);
    const Image v = directional_deriv(s, dir);
    // The update reads only the previous state and returns the new one, so
    // the working image itself serves as that snapshot.
    w = shock_update(w, v, dt);
  }
  if (progress)
    progress(1.0);
  else
    std::printf("Shocking complete.\n");
  std::fflush(stdout);
  return w;
}
