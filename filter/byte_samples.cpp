// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/byte_samples.hpp"

#include <cstddef>

namespace coherence_shock::detail {

Image image_from_bytes(const unsigned char *buffer, int width, int height,
                       int channels, int threads) {
  Image image(width, height, channels);
  advise_huge_pages(image);
  // The 256 quotients, each exactly float(b) / 255.0f, looked up.
  float quotient[256];
  for (int b = 0; b < 256; ++b)
    quotient[b] = float(b) / 255.0f;
  float *samples = image.data.get();
  shock_parallel(image.size(), threads, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      samples[i] = quotient[buffer[i]];
  });
  return image;
}

static unsigned char to_byte(float sample) {
  // Truncated, not rounded: float(b) / 255 is never below b / 255, so the
  // round trip gives b back. The clamp only guards samples outside [0, 1].
  const float p = 255.0f * sample;
  if (!(p > 0.0f))
    return 0;
  if (p >= 255.0f)
    return 255;
  return (unsigned char)p;
}

void image_to_bytes(const Image &image, unsigned char *buffer, int threads) {
  const float *samples = image.data.get();
  shock_parallel(image.size(), threads, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      buffer[i] = to_byte(samples[i]);
  });
}

} // namespace coherence_shock::detail
