// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the synthetic sample image: colour stripes that bend around a
// vortex, blurred a little and speckled with noise, as a PPM file. A shock
// filter turns the soft stripe edges into sharp ones that follow the flow.
#include "tools/pnm.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUTPUT.ppm\n");
    return 2;
  }
  const int w = 400, h = 300;
  PnmImage img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.bytes.resize(std::size_t(w) * h * 3);
  std::uint32_t state = 12345u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double dx = x - 0.45 * w, dy = y - 0.55 * h;
      const double r = std::sqrt(dx * dx + dy * dy);
      const double swirl =
          std::atan2(dy, dx) * 3.0 + r / 4.0 + 2.0 * std::sin(x / 70.0);
      for (int k = 0; k < 3; ++k) {
        state = state * 1664525u + 1013904223u;
        const double noise = ((state >> 8) / 16777216.0 - 0.5) * 0.12;
        const double v = 0.45 + 0.1 * k +
                         (0.35 - 0.05 * k) * std::sin(swirl + 0.3 * k) + noise;
        const double c = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        img.bytes[(std::size_t(y) * w + x) * 3 + k] =
            (unsigned char)std::lround(c * 255.0);
      }
    }
  try {
    write_pnm(argv[1], img);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
