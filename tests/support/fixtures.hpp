// SPDX-License-Identifier: GPL-3.0-or-later
// Small images for the filter tests.
#ifndef SHOCK_TEST_FIXTURES_HPP
#define SHOCK_TEST_FIXTURES_HPP

#include "filter/filter.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

using coherence_shock::detail::Image;

inline Image make_image(int w, int h, int nc, std::initializer_list<float> v) {
  Image img(w, h, nc);
  int i = 0;
  // Fills in storage order, so the list must hold no more than w * h * nc values; nothing checks
  // the length here.
  for (float s : v)
    img.data.get()[i++] = s;
  return img;
}

template <typename F> Image make_image_fn(int w, int h, int nc, F f) {
  Image img(w, h, nc);
  // The order of calls is fixed: rows, then columns, then channels. random_image depends on it,
  // since its generator moves on with each call.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < nc; ++k)
        img(x, y, k) = f(x, y, k);
  return img;
}

// Deterministic pseudo-random samples in [0, 1).
inline Image random_image(int w, int h, int nc, std::uint32_t seed) {
  std::uint32_t s = seed;
  return make_image_fn(w, h, nc, [&](int, int, int) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits over 2^24: a float holds each result exactly, and the largest, 16777215 /
    // 16777216, stays below 1.
    return float((s >> 8) / 16777216.0);
  });
}

inline std::vector<unsigned char> random_bytes(std::size_t n,
                                               std::uint32_t seed) {
  std::vector<unsigned char> out(n);
  std::uint32_t s = seed;
  for (auto &b : out) {
    s = s * 1664525u + 1013904223u;
    b = (unsigned char)(s >> 24);
  }
  return out;
}

inline bool same_samples(const Image &a, const Image &b) {
  if (a.width != b.width || a.height != b.height || a.nchannels != b.nchannels)
    return false;
  // Compared as numbers: 0.0 equals -0.0, and a NaN makes even an image and its copy differ.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a.data.get()[i] != b.data.get()[i])
      return false;
  return true;
}

#endif
