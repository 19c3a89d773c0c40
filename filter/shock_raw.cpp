#include "filter/shock_raw.h"
#include "filter/byte_samples.hpp"
#include "filter/filter.hpp"

#include <cstddef>
#include <cstdio>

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
  Image image = image_from_bytes(buffer, width, height, channels);
  const StepPlan plan = announce_plan(time);
  image = shock_enhance(image, plan.dt, plan.steps, sigma, rho, progress);
  image_to_bytes(image, buffer);
  if (progress)
    progress(1.0);
}

void shock_filter_image(Image &image, double sigma, double rho, double time,
                        ShockProgress progress, int threads) {
  const StepPlan plan = step_plan(time);
  shock_evolve(image, plan.dt, plan.steps, sigma, rho, progress, threads);
}

void shock_filter_bytes(unsigned char *buffer, int width, int height,
                        int channels, double sigma, double rho, double time,
                        ShockProgress progress, int threads) {
  // The bytes go straight into the working image: two float images in all.
  Image image = image_from_bytes(buffer, width, height, channels);
  shock_filter_image(image, sigma, rho, time, progress, threads);
  image_to_bytes(image, buffer);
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
