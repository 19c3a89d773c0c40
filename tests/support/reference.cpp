// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/reference.hpp"
#include "filter/byte_samples.hpp"

#include <cstdio>

using namespace coherence_shock::detail;

Image shock_enhance(const Image &image, double dt, int steps, double sigma,
                    double rho, ShockProgress progress) {
  const Evolution e = {dt, steps, sigma, rho, false};
  // The lambda captures nothing, so it converts to a plain function pointer; the address of
  // progress travels as the user pointer instead, valid because the parameter lives until this
  // function returns.
  if (progress)
    return shock_enhance(
        image, e,
        [](double fraction, void *user) {
          (*static_cast<ShockProgress *>(user))(fraction);
        },
        &progress);
  ShockLines lines = {steps};
  return shock_enhance(image, e, shock_print_lines, &lines);
}

void shock_raw_reference(unsigned char *buffer, int width, int height,
                         int channels, double sigma, double rho, double time,
                         ShockProgress progress) {
  Image image = image_from_bytes(buffer, width, height, channels);
  const coherence_shock::StepPlan plan = plan_steps(time);
  std::printf("dt: %lf\n", plan.dt);
  // Flushed so that the line is out before the steps begin, even when stdout is not a terminal.
  std::fflush(stdout);
  image = shock_enhance(image, plan.dt, plan.steps, sigma, rho, progress);
  image_to_bytes(image, buffer);
  // Reported after the bytes are in the buffer, so 1.0 means the result is there.
  if (progress)
    progress(1.0);
}

Image shock_enhance_fast(const Image &image, const Evolution &e, int threads) {
  // shock_evolve works in place; the copy keeps the caller's image as it was.
  Image w = image.copy();
  shock_evolve(w, e, nullptr, nullptr, threads);
  return w;
}
