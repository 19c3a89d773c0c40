#include "filter/shock_raw.h"
#include "filter/filter.hpp"

#include <cstddef>
#include <cstdio>

// threads convert pieces of the buffer at once, each also the first to
// touch its part of the new image.
static Image from_bytes(const unsigned char *buffer, int width, int height,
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

static void to_bytes(const Image &image, unsigned char *buffer, int threads) {
  const float *samples = image.data.get();
  shock_parallel(image.size(), threads, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i)
      buffer[i] = to_byte(samples[i]);
  });
}

static StepPlan announce_plan(double time) {
  // The plug-in's diagnostic line.
  const StepPlan plan = step_plan(time);
  std::printf("dt: %lf\n", plan.dt);
  std::fflush(stdout);
  return plan;
}

void shock_raw_reference(unsigned char *buffer, int width, int height,
                         int channels, double sigma, double rho, double time,
                         ShockProgress progress) {
  Image image = from_bytes(buffer, width, height, channels, 1);
  const StepPlan plan = announce_plan(time);
  image = shock_enhance(image, plan.dt, plan.steps, sigma, rho, progress);
  to_bytes(image, buffer, 1);
  if (progress)
    progress(1.0);
}

void shock_filter_image(Image &image, double sigma, double rho, double time,
                        ShockProgress progress, int threads) {
  const StepPlan plan = step_plan(time);
  shock_evolve(image, plan.dt, plan.steps, sigma, rho, progress, threads);
}

void shock_filter_image(Image &image, double sigma, double rho, double time,
                        ShockProgressFn progress, void *user, int threads) {
  const StepPlan plan = step_plan(time);
  shock_evolve(image, plan.dt, plan.steps, sigma, rho, progress, user, threads);
}

void shock_filter_bytes(unsigned char *buffer, int width, int height,
                        int channels, double sigma, double rho, double time,
                        ShockProgressFn progress, void *user, int threads) {
  Image image = from_bytes(buffer, width, height, channels, threads);
  shock_filter_image(image, sigma, rho, time, progress, user, threads);
  to_bytes(image, buffer, threads);
}

void shock_filter_bytes(unsigned char *buffer, int width, int height,
                        int channels, double sigma, double rho, double time,
                        ShockProgress progress, int threads) {
  // The bytes go straight into the working image: two float images in all.
  Image image = from_bytes(buffer, width, height, channels, threads);
  shock_filter_image(image, sigma, rho, time, progress, threads);
  to_bytes(image, buffer, threads);
}

extern "C" void shock_raw_threads(unsigned char *buffer, int width, int height,
                                  int channels, double sigma, double rho,
                                  double time,
                                  void (*progress)(double fraction),
                                  int threads) {
  announce_plan(time);
  shock_filter_bytes(buffer, width, height, channels, sigma, rho, time,
                     progress, threads);
  if (progress)
    progress(1.0);
}

extern "C" void shock_raw(unsigned char *buffer, int width, int height,
                          int channels, double sigma, double rho, double time,
                          void (*progress)(double fraction)) {
  shock_raw_threads(buffer, width, height, channels, sigma, rho, time, progress,
                    0);
}
