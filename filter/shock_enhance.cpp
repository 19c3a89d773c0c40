// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"

namespace coherence_shock::detail {

Image shock_enhance(const Image &image, const Evolution &e, ProgressFn progress,
                    void *user) {
  const bool linked = links_channels(e, image.nchannels);
  const int m = steering_channels(e, image.nchannels);
  Image w = image.copy();
  for (int i = 0; i < e.steps; ++i) {
    if (progress)
      progress(double(i) / e.steps, user);

    const Image s = gauss_filter(w, float(e.sigma), gauss_radius(e.sigma));
    // The tensor comes from the working image itself, not from s.
    const Image t = structure_tensor(w, m);
    const Image tr = gauss_filter(t, float(e.rho), gauss_radius(e.rho));
    const Image dir = dominant(tr);
    // Linked colours erode or dilate by one decision, their luma's.
    const Image v = linked ? directional_deriv(luma_image(s), dir, 1)
                           : directional_deriv(s, dir, m);
    // The update reads only the previous state and returns the new one, so
    // the working image itself serves as that snapshot.
    w = linked ? shock_update_linked(w, v, e.dt) : shock_update(w, v, e.dt);
  }
  if (progress)
    progress(1.0, user);
  return w;
}

} // namespace coherence_shock::detail
