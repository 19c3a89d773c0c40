// SPDX-License-Identifier: GPL-3.0-or-later
// Samples between the file's form and the filter's: the sRGB curve that
// float files pass through, and the refusal of samples the filter cannot
// take. Internal to imageio/.
#ifndef SHOCK_IMAGEIO_SAMPLES_HPP
#define SHOCK_IMAGEIO_SAMPLES_HPP

#include "filter/srgb_curve.hpp"
#include "imageio/image_io.hpp"

#include <cstddef>
#include <string>

namespace imageio_detail {

// Float files hold linear light and are filtered on the perceptual values,
// as the 8- and 16-bit files are: the core's sRGB curve, which the library's
// float-buffer entries use too.
using coherence_shock::detail::curved_channels;
using coherence_shock::detail::to_linear;
using coherence_shock::detail::to_perceptual;

bool is_float(SampleDepth d);

// Applies f to every colour sample (alpha is stored linearly already).
template <typename F> void map_colour(FloatImage &image, F f) {
  const int nc = image.nchannels;
  const int colours = curved_channels(nc);
  float *s = image.data.get();
  const std::size_t pixels = std::size_t(image.width) * image.height;
  for (std::size_t p = 0; p < pixels; ++p)
    for (int k = 0; k < colours; ++k)
      s[p * nc + k] = f(s[p * nc + k]);
}

// The filter spreads a NaN or an infinity over its neighbourhood, and
// overflows on a sample beyond SHOCK_MAX_MAGNITUDE (filter/settings.h), so a
// float file holding any is refused before filtering, saying how many there
// are and where the first is.
void refuse_non_finite(const std::string &path, const FloatImage &image);

// "" when shock_sample_ok takes each of the n samples (rows of width pixels
// of channels samples, the first row numbered first_row); otherwise their
// count, then the counts by kind, the first one's place and what is
// allowed, in parentheses.
std::string samples_refused(const float *samples, std::size_t n, int width,
                            int channels, int first_row);

std::size_t output_sample_size(OutputSamples s);

} // namespace imageio_detail

#endif
