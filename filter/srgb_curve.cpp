// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/srgb_curve.hpp"
#include "filter/shock_raw.h"

#include "filter/settings.h"

#include <cmath>
#include <cstdint>

namespace coherence_shock::detail {

// Converts float samples between linear light and sRGB values, singly or over an interleaved
// buffer in place. The two C entries differ only in the curve they pass to curve_floats, which
// checks the call before rewriting the colour samples.
float to_perceptual(float linear) {
  const double a = std::fabs(double(linear));
  // The straight piece ends at 0.0031308 * 12.92, about 0.04045, which is where to_linear changes
  // formula too.
  const double p =
      a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1.0 / 2.4) - 0.055;
  return float(linear < 0 ? -p : p);
}

float to_linear(float perceptual) {
  const double a = std::fabs(double(perceptual));
  const double l =
      a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
  return float(perceptual < 0 ? -l : l);
}

int curved_channels(int channels) {
  return channels == 2 || channels == 4 ? channels - 1 : channels;
}

} // namespace coherence_shock::detail

namespace {

// Every sample is checked before any changes, so a refused buffer is left
// as it was.
int curve_floats(float *samples, size_t pixels, int channels,
                 float (*curve)(float)) {
  if (channels < 1)
    return SHOCK_STATUS_BAD_CHANNELS;
  // Dividing keeps this test itself from overflowing, and makes the product n below fit in size_t.
  if (pixels > SIZE_MAX / sizeof(float) / size_t(channels))
    return SHOCK_STATUS_BAD_SIZE;
  // Comes before the null test, so an empty buffer may be null.
  if (pixels == 0)
    return SHOCK_STATUS_OK;
  if (!samples)
    return SHOCK_STATUS_NULL_BUFFER;
  const size_t n = pixels * size_t(channels);
  if (shock_find_bad_sample(samples, n) >= 0)
    return SHOCK_STATUS_BAD_SAMPLE;
  const int colours = coherence_shock::detail::curved_channels(channels);
  // With 4 channels p runs 0, 4, 8 and k stops at 2, so samples 3, 7 and 11 stay unchanged.
  for (size_t p = 0; p < n; p += size_t(channels))
    for (int k = 0; k < colours; ++k)
      samples[p + k] = curve(samples[p + k]);
  return SHOCK_STATUS_OK;
}

} // namespace

extern "C" int shock_floats_to_perceptual(float *samples, size_t pixels,
                                          int channels) {
  return curve_floats(samples, pixels, channels,
                      coherence_shock::detail::to_perceptual);
}

extern "C" int shock_floats_to_linear(float *samples, size_t pixels,
                                      int channels) {
  return curve_floats(samples, pixels, channels,
                      coherence_shock::detail::to_linear);
}
