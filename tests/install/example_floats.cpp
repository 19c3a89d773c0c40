// SPDX-License-Identifier: GPL-3.0-or-later
// Float samples through the installed library, in a plain array and in the
// core's own image type (which brings Boost's headers and the same inline
// code as the library's own copy): the fast and plain paths agree on both.
#include <filter/coherence_shock.hpp>
#include <image/image.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  const int width = 40, height = 30, channels = 4;
  coherence_shock::FloatImage image(width, height, channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        image(x, y, c) =
            float(0.5 + 0.5 * std::sin(0.4 * x + 0.01 * y * y + c));
  std::vector<float> samples(image.data.get(), image.data.get() + image.size());

  coherence_shock::Settings settings;
  settings.time = 2;
  settings.link_channels = true;
  coherence_shock::fast_filter_floats_in_place(image, settings);
  coherence_shock::plain_filter_floats_in_place(samples.data(), width, height,
                                                channels, settings);
  if (std::memcmp(samples.data(), image.data.get(),
                  samples.size() * sizeof(float)) != 0) {
    std::printf("the fast and plain paths differ\n");
    return 1;
  }
  std::printf("fast and plain agree on %zu float samples\n", samples.size());
  return 0;
}
