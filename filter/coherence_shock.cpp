// SPDX-License-Identifier: GPL-3.0-or-later
// The public entry points as thin wrappers over the core's routines
// (filter/filter.hpp): they check their arguments, pass progress with its
// user pointer on, and leave the result in the caller's own storage.
#include "filter/coherence_shock.hpp"
#include "filter/byte_samples.hpp"
#include "filter/filter.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace coherence_shock {

using namespace detail;

void detail::check_settings(const Settings &settings) {
  char message[256];
  if (!shock_check_settings(settings.sigma, settings.rho, settings.time,
                            message, sizeof message))
    throw std::invalid_argument(message);
}

long long detail::first_bad_sample(const float *samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!shock_sample_ok(samples[i]))
      return (long long)i;
  return -1;
}

void detail::check_samples(const float *samples, int width, int height,
                           int channels, int x0, int y0) {
  if (!samples || width <= 0 || height <= 0 || channels <= 0)
    return;
  const long long bad = first_bad_sample(
      samples, std::size_t(width) * std::size_t(height) * channels);
  if (bad < 0)
    return;
  const long long pixel = bad / channels;
  const float v = samples[bad];
  // The fewest digits that read back as the same float, so that a sample
  // just past the limit never reads as the limit.
  char value[40];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(value, sizeof value, "%.*g", digits, double(v));
    if (float(std::strtod(value, nullptr)) == v || v != v)
      break;
  }
  char message[200];
  std::snprintf(message, sizeof message,
                "the sample at row %lld, column %lld, channel %lld is %s; "
                "every sample must be a finite number from %g to %g",
                y0 + pixel / width, x0 + pixel % width, bad % channels, value,
                -SHOCK_MAX_MAGNITUDE, SHOCK_MAX_MAGNITUDE);
  throw std::invalid_argument(message);
}

namespace {

// name is the argument's: "pixels" or "samples".
void check_pixels(const char *name, const void *pixels, int width, int height,
                  int channels) {
  if (width < 0 || height < 0)
    throw std::invalid_argument("the image is " + std::to_string(width) +
                                " x " + std::to_string(height) +
                                " pixels; both sides must be 0 or more");
  if (channels < 1)
    throw std::invalid_argument("channels is " + std::to_string(channels) +
                                "; it must be 1 or more");
  if (!pixels && width > 0 && height > 0)
    throw std::invalid_argument(std::string(name) + " is null for a " +
                                std::to_string(width) + " x " +
                                std::to_string(height) + " image");
}

// Which channels steer: a count within the image's, and none named for link
// channels, which steers by the luma of red, green and blue.
void check_steering(const Settings &settings, int channels) {
  if (settings.steer_channels < 0 || settings.steer_channels > channels)
    throw std::invalid_argument(
        "steer_channels is " + std::to_string(settings.steer_channels) +
        "; it must be 0 (the channel count's rule) to the image's " +
        std::to_string(channels) + " channels");
  if (settings.link_channels && settings.steer_channels != 0)
    throw std::invalid_argument(
        "link channels steers by the luma of red, green and blue; it takes no "
        "steer_channels (it is " +
        std::to_string(settings.steer_channels) + ")");
  if (settings.link_channels && channels > 4)
    throw std::invalid_argument(
        "link channels is for grey, RGB and RGBA images of one to four "
        "channels; this image has " +
        std::to_string(channels));
}

// The plain routines hand the result back in a new image; the caller's
// storage, which other copies may share, receives it. (The fast path works
// in place, so there it is already the caller's.)
void store(FloatImage &image, const Image &result) {
  if (result.data.get() != image.data.get() && image.size() > 0)
    std::memcpy(image.data.get(), result.data.get(),
                image.size() * sizeof(float));
}

// A run that go_on asked to stop unwinds from its progress call, between
// two steps, when no worker is running; the entry catches it.
struct StopRequest {};

struct GoOn {
  GoOnFn go_on;
  void *user;
};

void ask_go_on(double fraction, void *user) {
  const GoOn *g = static_cast<const GoOn *>(user);
  // The last call comes with the run done: there is nothing left to stop.
  if (!g->go_on(fraction, g->user) && fraction < 1.0)
    throw StopRequest();
}

bool ask_within_step(double fraction, void *user) {
  const GoOn *g = static_cast<const GoOn *>(user);
  return g->go_on(fraction, g->user);
}

} // namespace

void fast_filter_floats_in_place(FloatImage &image, const Settings &settings,
                                 ProgressFn progress, void *user, int threads) {
  check_settings(settings);
  check_steering(settings, image.nchannels);
  check_samples(image.data.get(), image.width, image.height, image.nchannels);
  Image work = image;
  shock_filter_image(work, settings, progress, user, threads);
  store(image, work);
}

void fast_filter_bytes_in_place(unsigned char *pixels, int width, int height,
                                int channels, const Settings &settings,
                                ProgressFn progress, void *user, int threads) {
  check_settings(settings);
  check_pixels("pixels", pixels, width, height, channels);
  check_steering(settings, channels);
  shock_filter_bytes(pixels, width, height, channels, settings, progress, user,
                     threads);
}

void fast_filter_floats_in_place(float *samples, int width, int height,
                                 int channels, const Settings &settings,
                                 ProgressFn progress, void *user, int threads) {
  check_settings(settings);
  check_pixels("samples", samples, width, height, channels);
  check_steering(settings, channels);
  check_samples(samples, width, height, channels);
  Image image = borrowed_image(samples, width, height, channels);
  shock_filter_image(image, settings, progress, user, threads);
}

void plain_filter_floats_in_place(FloatImage &image, const Settings &settings,
                                  ProgressFn progress, void *user) {
  check_settings(settings);
  check_steering(settings, image.nchannels);
  check_samples(image.data.get(), image.width, image.height, image.nchannels);
  const Image result =
      shock_enhance(image, evolution_of(settings), progress, user);
  store(image, result);
}

void plain_filter_bytes_in_place(unsigned char *pixels, int width, int height,
                                 int channels, const Settings &settings,
                                 ProgressFn progress, void *user) {
  check_settings(settings);
  check_pixels("pixels", pixels, width, height, channels);
  check_steering(settings, channels);
  Image image = image_from_bytes(pixels, width, height, channels);
  plain_filter_floats_in_place(image, settings, progress, user);
  image_to_bytes(image, pixels);
}

void plain_filter_floats_in_place(float *samples, int width, int height,
                                  int channels, const Settings &settings,
                                  ProgressFn progress, void *user) {
  check_settings(settings);
  check_pixels("samples", samples, width, height, channels);
  check_steering(settings, channels);
  check_samples(samples, width, height, channels);
  Image image = borrowed_image(samples, width, height, channels);
  plain_filter_floats_in_place(image, settings, progress, user);
}

bool fast_filter_bytes_stoppable(unsigned char *pixels, int width, int height,
                                 int channels, const Settings &settings,
                                 GoOnFn go_on, void *user, int threads) {
  check_settings(settings);
  check_pixels("pixels", pixels, width, height, channels);
  check_steering(settings, channels);
  GoOn g = {go_on, user};
  const StepPoll poll = {ask_within_step, &g};
  try {
    // The bytes are written back only once every step is done.
    shock_filter_bytes(pixels, width, height, channels, settings,
                       go_on ? ask_go_on : nullptr, &g, threads,
                       go_on ? &poll : nullptr);
  } catch (const StopRequest &) {
    return false;
  } catch (const StepStopped &) {
    return false;
  }
  return true;
}

bool fast_filter_floats_stoppable(float *samples, int width, int height,
                                  int channels, const Settings &settings,
                                  GoOnFn go_on, void *user, int threads,
                                  bool within_steps) {
  check_settings(settings);
  check_pixels("samples", samples, width, height, channels);
  check_steering(settings, channels);
  check_samples(samples, width, height, channels);
  GoOn g = {go_on, user};
  const StepPoll poll = {ask_within_step, &g};
  Image image = borrowed_image(samples, width, height, channels);
  try {
    shock_filter_image(image, settings, go_on ? ask_go_on : nullptr, &g,
                       threads, go_on && within_steps ? &poll : nullptr);
  } catch (const StopRequest &) {
    return false;
  } catch (const StepStopped &) {
    return false;
  }
  return true;
}

StepPlan step_plan(double time) {
  char message[256];
  if (!shock_check_setting(SHOCK_TIME, time, message, sizeof message))
    throw std::invalid_argument(message);
  return plan_steps(time);
}

} // namespace coherence_shock
