// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/samples.hpp"

#include "filter/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace imageio_detail {

// Converts samples between the form a file holds and the form the filter works on, and refuses
// float samples the filter cannot take. On the way in, 8-bit samples are copied, 16-bit ones
// scaled to 0..1, and float ones checked and then put through the perceptual curve. On the way
// out, integer output is scaled straight from the perceptual values, and only float output goes
// back to linear. The size functions give the bytes a sample takes in each form, and must agree
// with the branches of the conversions.
bool is_float(SampleDepth d) {
  return d == SampleDepth::f16 || d == SampleDepth::f32;
}

std::string samples_refused(const float *s, std::size_t n, int width,
                            int channels, int first_row) {
  // n stands for "none refused", as every real index is below it.
  std::size_t nan = 0, inf = 0, big = 0, first = n;
  for (std::size_t i = 0; i < n; ++i)
    if (!shock_sample_ok(s[i])) {
      nan += std::isnan(s[i]);
      inf += std::isinf(s[i]);
      big += std::isfinite(s[i]);
      first = std::min(first, i);
    }
  if (first == n)
    return "";
  // With 3 channels, width 4 and first = 17, pixel is 5: one row below first_row, column 1,
  // channel 2.
  const std::size_t pixel = first / std::size_t(channels);
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", SHOCK_MAX_MAGNITUDE);
  return std::to_string(nan + inf + big) + " (" + std::to_string(nan) +
         " NaN, " + std::to_string(inf) + " infinite, " + std::to_string(big) +
         " beyond " + limit + "; the first at row " +
         std::to_string(first_row + pixel / std::size_t(width)) + ", column " +
         std::to_string(pixel % std::size_t(width)) + ", channel " +
         std::to_string(first % std::size_t(channels)) +
         "); only finite samples from -" + limit + " to " + limit +
         " can be filtered";
}

void refuse_non_finite(const std::string &path, const FloatImage &image) {
  const std::string what = samples_refused(image.data.get(), image.size(),
                                           image.width, image.nchannels, 0);
  // The text starts with the count and a space, so the total can be spliced in at that space: "3
  // (2 NaN..." becomes "3 of 120 (2 NaN...". A new wording in samples_refused must keep that
  // start.
  if (!what.empty())
    throw std::runtime_error(
        path + ": samples that are NaN, infinite or too large: " +
        what.substr(0, what.find(' ')) + " of " + std::to_string(image.size()) +
        what.substr(what.find(' ')));
}

std::size_t output_sample_size(OutputSamples s) {
  return s == OutputSamples::u8 ? 1 : s == OutputSamples::u16 ? 2 : 4;
}

} // namespace imageio_detail

using namespace imageio_detail;

std::size_t stored_sample_size(const ImageHeader &h) {
  // Half floats count 4 bytes too: stored_to_filter copies them as 32-bit floats, so they must be
  // widened before they get here.
  return h.depth == SampleDepth::u8 ? 1 : h.depth == SampleDepth::u16 ? 2 : 4;
}

std::size_t filter_sample_size(const ImageHeader &h) {
  return h.depth == SampleDepth::u8 ? 1 : sizeof(float);
}

void stored_to_filter(const ImageHeader &h, const std::string &path,
                      const void *stored, std::size_t pixels, void *filter,
                      int first_row, int rows) {
  const std::size_t n = pixels * std::size_t(h.channels);
  if (h.depth == SampleDepth::u8) {
    std::memcpy(filter, stored, n);
    return;
  }
  float *f = static_cast<float *>(filter);
  if (h.depth == SampleDepth::u16) {
    const unsigned short *w = static_cast<const unsigned short *>(stored);
    for (std::size_t i = 0; i < n; ++i)
      f[i] = float(w[i] / 65535.0);
    return;
  }
  // The check runs on the linear values, before the curve changes them. When it throws, filter
  // already holds the unconverted samples.
  std::memcpy(f, stored, n * sizeof(float));
  const std::string what =
      samples_refused(f, n, h.width, h.channels, first_row);
  if (!what.empty())
    throw std::runtime_error(
        path + ": samples that are NaN, infinite or too large in " +
        (rows == 1 ? "row " + std::to_string(first_row)
                   : "rows " + std::to_string(first_row) + " to " +
                         std::to_string(first_row + rows - 1)) +
        ": " + what);
  const int nc = h.channels;
  const int colours = curved_channels(nc);
  for (std::size_t p = 0; p < pixels; ++p)
    for (int k = 0; k < colours; ++k)
      f[p * nc + k] = to_perceptual(f[p * nc + k]);
}

void filter_to_output(const ImageHeader &h, OutputSamples samples,
                      const void *filter, std::size_t pixels, void *out) {
  const std::size_t n = pixels * std::size_t(h.channels);
  // The samples argument is ignored here: one byte a sample is written, whatever the output asked
  // for.
  if (h.depth == SampleDepth::u8) {
    std::memcpy(out, filter, n);
    return;
  }
  const float *f = static_cast<const float *>(filter);
  if (samples == OutputSamples::u8) {
    unsigned char *o = static_cast<unsigned char *>(out);
    // Clamping comes before the rounding and the narrowing cast, so 1.2 gives 255 and does not
    // wrap; 0.5 gives 127.5, rounded to 128.
    for (std::size_t i = 0; i < n; ++i)
      o[i] = (unsigned char)std::lround(
          std::min(1.0, std::max(0.0, double(f[i]))) * 255);
  } else if (samples == OutputSamples::u16) {
    unsigned short *o = static_cast<unsigned short *>(out);
    for (std::size_t i = 0; i < n; ++i)
      o[i] = (unsigned short)std::lround(
          std::min(1.0, std::max(0.0, double(f[i]))) * 65535);
  } else {
    float *o = static_cast<float *>(out);
    const int nc = h.channels;
    const int colours = curved_channels(nc);
    // Float output is not clamped, so values outside 0..1 survive.
    for (std::size_t p = 0; p < pixels; ++p)
      for (int k = 0; k < nc; ++k)
        o[p * nc + k] = k < colours ? to_linear(f[p * nc + k]) : f[p * nc + k];
  }
}
