// SPDX-License-Identifier: GPL-3.0-or-later
// Filters a small image of bent stripes through the installed library, on
// the fast path and on the plain one, and checks that both agree.
#include <filter/coherence_shock.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

static void show_progress(double fraction, void *user) {
  std::printf("%s: %3.0f%%\n", static_cast<const char *>(user),
              100.0 * fraction);
}

int main() {
  const int width = 64, height = 48, channels = 3;
  std::vector<unsigned char> pixels(width * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[(y * width + x) * channels + c] =
            (unsigned char)(127.5 +
                            127.5 * std::sin(0.3 * x + 0.002 * y * y + c));
  std::vector<unsigned char> reference = pixels;

  coherence_shock::Settings settings; // sigma 1, rho 4, time 8
  settings.time = 2;
  coherence_shock::fast_filter_bytes_in_place(pixels.data(), width, height,
                                              channels, settings, show_progress,
                                              (void *)"fast");
  coherence_shock::plain_filter_bytes_in_place(reference.data(), width, height,
                                               channels, settings);
  if (pixels != reference) {
    std::printf("the fast and plain paths differ\n");
    return 1;
  }
  std::printf("fast and plain agree on %zu bytes\n", pixels.size());
  return 0;
}
