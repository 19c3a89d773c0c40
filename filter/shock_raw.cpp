#include "filter/shock_raw.h"
#include "filter/filter.hpp"

#include <cstddef>
#include <cstdio>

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

extern "C" void shock_raw(unsigned char *buffer, int width, int height,
                          int channels, double sigma, double rho, double time,
                          void (*progress)(double fraction)) {
  Image image(width, height, channels);
  float *samples = image.data.get();
  const std::size_t n = image.size();
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = float(buffer[i]) / 255.0f;

  const StepPlan plan = step_plan(time);
  std::printf("dt: %lf\n", plan.dt);
  std::fflush(stdout);

  image = shock_enhance(image, plan.dt, plan.steps, sigma, rho, progress);

  samples = image.data.get();
  for (std::size_t i = 0; i < n; ++i)
    buffer[i] = to_byte(samples[i]);

  if (progress)
    progress(1.0);
}
