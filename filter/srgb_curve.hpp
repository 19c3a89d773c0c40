// SPDX-License-Identifier: GPL-3.0-or-later
// The sRGB transfer curve between linear light and the perceptual values
// the filter works on, for float samples: the tool's float files and the
// library's float-buffer entries (shock_floats_to_perceptual and
// shock_floats_to_linear in filter/shock_raw.h) go through this one.
#ifndef SHOCK_SRGB_CURVE_HPP
#define SHOCK_SRGB_CURVE_HPP

namespace coherence_shock::detail {

// Extended to values outside [0, 1] by symmetry and by its own formula.
// Computed in double, rounded once to float.
float to_perceptual(float linear);
float to_linear(float perceptual);

// The channels of a pixel of channels samples that the curve applies to:
// with 2 or 4 the last is alpha, which is stored linearly already.
int curved_channels(int channels);

} // namespace coherence_shock::detail

#endif
