// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/shock_raw.h"
#include "filter/byte_samples.hpp"
#include "filter/coherence_shock.hpp"
#include "filter/filter.hpp"

#include "filter/settings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

using namespace coherence_shock::detail;

// Puts the filter behind C entries that check their arguments, run it and hand back the outcome as
// a status instead of an exception. A run turns the optional ShockOptions into Settings and passes
// a lambda to run_checked, which calls check_call first and maps what the lambda throws to a
// status. The stoppable and tile entries add their own layer over that, for a stop and for a
// refused tile. The shock_raw family ends in shock_run_bytes as well, with printed lines added by
// shock_raw_threads. Where a callback needs adapting, a small struct on the entry's stack serves
// as its user pointer, so it is valid only during the call.
static coherence_shock::StepPlan announce_plan(double time) {
  // The plug-in's diagnostic line.
  const coherence_shock::StepPlan plan = plan_steps(time);
  std::printf("dt: %lf\n", plan.dt);
  // Flushed at once, so the line shows before a long run even where stdout is a fully buffered
  // pipe or file.
  std::fflush(stdout);
  return plan;
}

namespace coherence_shock::detail {

// Works in place on image. A stop asked for through poll leaves shock_evolve as a StepStopped
// exception and passes through here uncaught.
void shock_filter_image(Image &image, const Settings &settings,
                        ProgressFn progress, void *user, int threads,
                        const StepPoll *poll) {
  shock_evolve(image, evolution_of(settings), progress, user, threads, poll);
}

void shock_filter_bytes(unsigned char *buffer, int width, int height,
                        int channels, const Settings &settings,
                        ProgressFn progress, void *user, int threads,
                        const StepPoll *poll) {
  // The bytes go straight into the working image, which the filter updates
  // in place: one float image in all.
  Image image = image_from_bytes(buffer, width, height, channels, threads);
  shock_filter_image(image, settings, progress, user, threads, poll);
  // This is where the result reaches buffer, so an exception from the steps, StepStopped included,
  // leaves the caller's bytes as they came.
  image_to_bytes(image, buffer, threads);
}

} // namespace coherence_shock::detail

namespace {

// Tests sigma, then rho, then time, and reports the first that fails. The null text pointer with
// size 0 asks for the verdict alone; report_failure fetches the wording later.
int settings_status(double sigma, double rho, double time) {
  if (!shock_check_setting(SHOCK_SIGMA, sigma, nullptr, 0))
    return SHOCK_STATUS_BAD_SIGMA;
  if (!shock_check_setting(SHOCK_RHO, rho, nullptr, 0))
    return SHOCK_STATUS_BAD_RHO;
  if (!shock_check_setting(SHOCK_TIME, time, nullptr, 0))
    return SHOCK_STATUS_BAD_TIME;
  return SHOCK_STATUS_OK;
}

// Everything that can be told from the arguments alone, before any memory
// is touched.
int check_call(const void *buffer, int width, int height, int channels,
               double sigma, double rho, double time, bool linked = false) {
  // The order decides which status a call with several faults gets: buffer, size, channels, then
  // the settings. A zero width together with a bad sigma is reported as a bad size.
  if (!buffer)
    return SHOCK_STATUS_NULL_BUFFER;
  if (width < 1 || height < 1)
    return SHOCK_STATUS_BAD_SIZE;
  // Any number of channels; linked colours are those of grey, RGB or RGBA.
  if (channels < 1 || (linked && channels > 4))
    return SHOCK_STATUS_BAD_CHANNELS;
  // The buffer's bytes and the float image (twice over, leaving room for
  // the working rows) must be addressable.
  std::size_t bytes = 0;
  // The tests for values below 1 must come first, since a negative int converted to size_t would
  // become a huge number. For 1000 x 1000 pixels of 3 channels the first product is 1,000,000 and
  // the second 1,000,000 * 3 * 2 * 4 = 24,000,000 bytes. The builtin returns true when the product
  // does not fit size_t.
  if (__builtin_mul_overflow(std::size_t(width), std::size_t(height), &bytes) ||
      __builtin_mul_overflow(bytes, std::size_t(channels) * 2 * sizeof(float),
                             &bytes))
    return SHOCK_STATUS_BAD_SIZE;
  return settings_status(sigma, rho, time);
}

// The one line of a failed shock_raw, naming the setting's value where a
// setting was at fault.
void report_failure(int status, int width, int height, int channels,
                    double sigma, double rho, double time) {
  // Starts empty and stays so for a status with nothing to add, such as a null buffer or lack of
  // memory; the print below tests its first character.
  char detail[200] = "";
  if (status == SHOCK_STATUS_BAD_SIGMA || status == SHOCK_STATUS_BAD_RHO ||
      status == SHOCK_STATUS_BAD_TIME)
    shock_check_settings(sigma, rho, time, detail, sizeof detail);
  else if (status == SHOCK_STATUS_BAD_SIZE ||
           status == SHOCK_STATUS_BAD_CHANNELS)
    std::snprintf(detail, sizeof detail, "%d x %d pixels of %d channels", width,
                  height, channels);
  // The second %s is the separator, present only when there is a detail. A 0 x 5 image of 3
  // channels ends its message with ": 0 x 5 pixels of 3 channels" before the semicolon, while a
  // null buffer goes straight from the message to the semicolon.
  std::fprintf(stderr, "shock_raw: %s%s%s; the buffer is left unchanged\n",
               shock_status_message(status), detail[0] ? ": " : "", detail);
  std::fflush(stderr);
}

} // namespace

// The limit as the settings table writes it, for the status's message.
#define SHOCK_TEXT_OF(x) #x
// The extra level is needed because # turns its argument into text unexpanded: SHOCK_TEXT_OF
// applied directly would give the name SHOCK_MAX_MAGNITUDE, not its value. The result is a string
// literal, which the compiler joins to its neighbours in the message for SHOCK_STATUS_BAD_SAMPLE.
#define SHOCK_TEXT(x) SHOCK_TEXT_OF(x)
#define SHOCK_MAX_TEXT SHOCK_TEXT(SHOCK_MAX_MAGNITUDE)

// A null pointer gives -1 whatever count says, the same answer as for samples that all pass.
extern "C" long long shock_find_bad_sample(const float *samples, size_t count) {
  return samples ? first_bad_sample(samples, count) : -1;
}

// Returns string literals, so the caller must not free them and may keep the pointer for the life
// of the program.
extern "C" const char *shock_status_message(int status) {
  switch (status) {
  case SHOCK_STATUS_OK:
    return "filtered";
  case SHOCK_STATUS_NULL_BUFFER:
    return "the pixel buffer is NULL";
  case SHOCK_STATUS_BAD_SIZE:
    return "width and height must be at least 1 and the image must fit in "
           "memory";
  case SHOCK_STATUS_BAD_CHANNELS:
    return "channels must be 1 or more (1 to 4 with link channels)";
  case SHOCK_STATUS_BAD_SIGMA:
    return "sigma is outside the allowed range";
  case SHOCK_STATUS_BAD_RHO:
    return "rho is outside the allowed range";
  case SHOCK_STATUS_BAD_TIME:
    return "time is outside the allowed range";
  case SHOCK_STATUS_OUT_OF_MEMORY:
    return "not enough memory for the image";
  case SHOCK_STATUS_INTERNAL_ERROR:
    return "internal error in the filter";
  case SHOCK_STATUS_STOPPED:
    return "stopped by the progress callback";
  case SHOCK_STATUS_BAD_TILE:
    return "the tile must lie in the image and its window must hold the tile "
           "and the filter's reach around it, within the image";
  case SHOCK_STATUS_BAD_SAMPLE:
    return "a float sample is NaN, infinite or beyond the allowed magnitude; "
           "every sample must be a finite number from -" SHOCK_MAX_TEXT
           " to " SHOCK_MAX_TEXT;
  default:
    return "unknown status";
  }
}

namespace {

// Runs filter on the checked call, turning what it throws into a status.
template <typename Filter>
int run_checked(const void *samples, int width, int height, int channels,
                const coherence_shock::Settings &settings, Filter filter) {
  // Checked before filter is called, so the lambdas may rely on a non-null pointer, positive
  // dimensions and a size that fits size_t.
  const int status =
      check_call(samples, width, height, channels, settings.sigma, settings.rho,
                 settings.time, settings.link_channels);
  if (status != SHOCK_STATUS_OK)
    return status;
  // The samples are written only after the whole filter succeeded, or in
  // its steps, which start once all working memory is had: any failure
  // leaves them as they were.
  try {
    filter();
  } catch (const std::bad_alloc &) {
    // This handler has to stand before the catch-all, which would otherwise report lack of memory
    // as an internal error. Together they keep exceptions from the filter out of C callers.
    return SHOCK_STATUS_OUT_OF_MEMORY;
  } catch (...) {
    return SHOCK_STATUS_INTERNAL_ERROR;
  }
  return SHOCK_STATUS_OK;
}

// check_call's status, then whether every float sample may be filtered.
int check_floats(const float *samples, int width, int height, int channels,
                 const coherence_shock::Settings &s) {
  // The linked argument is left at its default here, so the limit of 4 channels with linked
  // colours is applied later, by run_checked.
  const int status =
      check_call(samples, width, height, channels, s.sigma, s.rho, s.time);
  if (status != SHOCK_STATUS_OK)
    return status;
  // Widened before multiplying, as 50000 x 50000 is 2,500,000,000 and exceeds a 32-bit int.
  // check_call has already shown that the product fits size_t, and its null test must precede the
  // scan below.
  const std::size_t n = std::size_t(width) * std::size_t(height) * channels;
  return first_bad_sample(samples, n) < 0 ? SHOCK_STATUS_OK
                                          : SHOCK_STATUS_BAD_SAMPLE;
}

// A null options means the defaults of Settings. Otherwise all four fields are taken over as
// given, unchecked; the range checks come later.
coherence_shock::Settings settings_of(const ShockOptions *options) {
  coherence_shock::Settings s;
  if (options) {
    s.sigma = options->sigma;
    s.rho = options->rho;
    s.time = options->time;
    s.link_channels = options->link_channels != 0;
  }
  return s;
}

// A progress function without a user pointer, called with one.
struct PlainProgress {
  // Kept in a struct so that a void * can point at it; a function pointer itself has no portable
  // conversion to void *.
  void (*progress)(double fraction);
};

// Calls the pointer without a null test, so it may be installed only when progress is set, as the
// shock_raw entries do.
void call_plain(double fraction, void *user) {
  static_cast<PlainProgress *>(user)->progress(fraction);
}

} // namespace

extern "C" ShockOptions shock_default_options(void) {
  const coherence_shock::Settings s;
  // Filled by position: the values must stay in the order of the fields of ShockOptions.
  return {s.sigma, s.rho, s.time, s.link_channels ? 1 : 0};
}

extern "C" int shock_run_bytes(unsigned char *buffer, int width, int height,
                               int channels, const ShockOptions *options,
                               ShockProgressCallback progress, void *user,
                               int threads) {
  const coherence_shock::Settings s = settings_of(options);
  // The float image is created inside the lambda, so a failed allocation comes back as
  // SHOCK_STATUS_OUT_OF_MEMORY.
  return run_checked(buffer, width, height, channels, s, [&] {
    shock_filter_bytes(buffer, width, height, channels, s, progress, user,
                       threads);
  });
}

extern "C" int shock_run_floats(float *samples, int width, int height,
                                int channels, const ShockOptions *options,
                                ShockProgressCallback progress, void *user,
                                int threads) {
  const coherence_shock::Settings s = settings_of(options);
  const int status = check_floats(samples, width, height, channels, s);
  if (status != SHOCK_STATUS_OK)
    return status;
  // Repeats the cheap argument checks but not the scan of the samples, and adds the channel limit
  // for linked colours.
  return run_checked(samples, width, height, channels, s, [&] {
    // The caller's samples are the working image, filtered in place.
    Image image = borrowed_image(samples, width, height, channels);
    shock_filter_image(image, s, progress, user, threads);
  });
}

namespace {

// The C callback as the library's: nonzero goes on.
struct CGoOn {
  ShockGoOnCallback go_on;
  void *user;
};

// Tests go_on for null no more than call_plain does; its users pass nullptr in place of this
// function when the caller gave no callback.
bool call_c_go_on(double fraction, void *user) {
  const CGoOn *g = static_cast<const CGoOn *>(user);
  return g->go_on(fraction, g->user) != 0;
}

} // namespace

namespace {

// A stoppable run through run_checked: SHOCK_STATUS_STOPPED when go_on
// stopped it, otherwise run_checked's status.
template <typename T, typename Run>
int run_stoppable(T *samples, int width, int height, int channels,
                  const coherence_shock::Settings &s, ShockGoOnCallback go_on,
                  void *user, Run run) {
  CGoOn g = {go_on, user};
  // Stays true when the checks fail or run throws, so only a run that returned false counts as
  // stopped.
  bool done = true;
  const int status = run_checked(samples, width, height, channels, s, [&] {
    // Without go_on the filter gets a null callback, and then g is of no use to it.
    done = run(go_on ? call_c_go_on : nullptr, &g);
  });
  // A failure outranks a stop: SHOCK_STATUS_STOPPED replaces only SHOCK_STATUS_OK.
  return status == SHOCK_STATUS_OK && !done ? SHOCK_STATUS_STOPPED : status;
}

} // namespace

extern "C" int shock_run_bytes_stoppable(unsigned char *buffer, int width,
                                         int height, int channels,
                                         const ShockOptions *options,
                                         ShockGoOnCallback go_on, void *user,
                                         int threads) {
  const coherence_shock::Settings s = settings_of(options);
  // The lambda's bool is false for a stopped run, which is how run_stoppable learns of it.
  return run_stoppable(buffer, width, height, channels, s, go_on, user,
                       [&](coherence_shock::GoOnFn f, void *u) {
                         return coherence_shock::fast_filter_bytes_stoppable(
                             buffer, width, height, channels, s, f, u, threads);
                       });
}

extern "C" int shock_run_floats_stoppable(float *samples, int width, int height,
                                          int channels,
                                          const ShockOptions *options,
                                          ShockGoOnCallback go_on, void *user,
                                          int threads) {
  const coherence_shock::Settings s = settings_of(options);
  // The whole array is scanned before go_on is first called, so a bad sample is refused before any
  // step changes the samples.
  const int status = check_floats(samples, width, height, channels, s);
  if (status != SHOCK_STATUS_OK)
    return status;
  return run_stoppable(samples, width, height, channels, s, go_on, user,
                       [&](coherence_shock::GoOnFn f, void *u) {
                         return coherence_shock::fast_filter_floats_stoppable(
                             samples, width, height, channels, s, f, u,
                             threads);
                       });
}

extern "C" int shock_raw_status(unsigned char *buffer, int width, int height,
                                int channels, double sigma, double rho,
                                double time, void (*progress)(double fraction),
                                int threads) {
  const ShockOptions options = {sigma, rho, time, 0};
  PlainProgress plain = {progress};
  // With no progress the callback is null too, so the null pointer inside plain is never called.
  return shock_run_bytes(buffer, width, height, channels, &options,
                         progress ? call_plain : nullptr, &plain, threads);
}

extern "C" void shock_raw_threads(unsigned char *buffer, int width, int height,
                                  int channels, double sigma, double rho,
                                  double time,
                                  void (*progress)(double fraction),
                                  int threads) {
  // Checked here although shock_run_bytes checks again, so that a bad call prints no dt line and
  // plan_steps sees only a time within its limits.
  int status = check_call(buffer, width, height, channels, sigma, rho, time);
  if (status == SHOCK_STATUS_OK) {
    const coherence_shock::StepPlan plan = announce_plan(time);
    // Without a progress function, the lines of each step are the report.
    const ShockOptions options = {sigma, rho, time, 0};
    PlainProgress plain = {progress};
    // Gives shock_print_lines the step count, from which it turns a fraction back into a step
    // number: 0.25 of 8 steps prints "iteration: 2/8".
    ShockLines lines = {plan.steps};
    status = progress
                 ? shock_run_bytes(buffer, width, height, channels, &options,
                                   call_plain, &plain, threads)
                 : shock_run_bytes(buffer, width, height, channels, &options,
                                   shock_print_lines, &lines, threads);
  }
  // Reached both by a call refused above and by a run that failed later, for example for want of
  // memory.
  if (status != SHOCK_STATUS_OK) {
    report_failure(status, width, height, channels, sigma, rho, time);
    return;
  }
  // The steps already reported 1.0 when they ended, before the bytes were written back. This
  // further 1.0 arrives with buffer holding the result, so a callback must accept 1.0 twice.
  if (progress)
    progress(1.0);
}

extern "C" void shock_raw(unsigned char *buffer, int width, int height,
                          int channels, double sigma, double rho, double time,
                          void (*progress)(double fraction)) {
  shock_raw_threads(buffer, width, height, channels, sigma, rho, time, progress,
                    0);
}

namespace {

coherence_shock::Rect rect_of(const ShockRect &r) {
  return {r.x, r.y, r.width, r.height};
}

// A tile's run through run_checked, whose checks cover the window's pixels
// and the settings; what the tile entries refuse beyond those is the tile.
template <typename T, typename Run>
int run_tile(const T *window, const ShockTile *tile, int channels,
             const ShockOptions *options, T *out, ShockGoOnCallback go_on,
             void *user, Run run) {
  // Must precede the copying of the tile's fields below. The window pointer needs no test here,
  // because run_checked refuses a null one with the same status as a null out.
  if (!tile)
    return SHOCK_STATUS_BAD_TILE;
  if (!out)
    return SHOCK_STATUS_NULL_BUFFER;
  const coherence_shock::Settings s = settings_of(options);
  coherence_shock::Tile t;
  t.tile = rect_of(tile->tile);
  t.window = rect_of(tile->window);
  t.image_width = tile->image_width;
  t.image_height = tile->image_height;
  CGoOn g = {go_on, user};
  bool done = true;
  bool bad_tile = false;
  // The size checks look at the window, so a window with a width or height below 1 gives
  // SHOCK_STATUS_BAD_SIZE, not SHOCK_STATUS_BAD_TILE.
  const int status =
      run_checked(window, t.window.width, t.window.height, channels, s, [&] {
        // Caught inside the lambda because run_checked would turn the same exception into
        // SHOCK_STATUS_INTERNAL_ERROR.
        try {
          done = run(t, s, go_on ? call_c_go_on : nullptr, &g);
        } catch (const std::invalid_argument &) {
          bad_tile = true;
        }
      });
  if (status != SHOCK_STATUS_OK)
    return status;
  // bad_tile is asked first: after the exception done still holds true and would read as success.
  return bad_tile ? SHOCK_STATUS_BAD_TILE
         : done   ? SHOCK_STATUS_OK
                  : SHOCK_STATUS_STOPPED;
}

} // namespace

extern "C" int shock_tile_window(const ShockRect *tile, int image_width,
                                 int image_height, const ShockOptions *options,
                                 ShockRect *window) {
  const coherence_shock::Settings s = settings_of(options);
  // The settings come first because the margin around the tile follows from them, so bad settings
  // are reported even when tile is null.
  const int status = settings_status(s.sigma, s.rho, s.time);
  if (status != SHOCK_STATUS_OK)
    return status;
  if (!tile || !window)
    return SHOCK_STATUS_BAD_TILE;
  try {
    // The result goes into a local first, so an exception from tile_window leaves the caller's
    // window as it was.
    const coherence_shock::Rect w = coherence_shock::tile_window(
        rect_of(*tile), image_width, image_height, s);
    *window = {w.x, w.y, w.width, w.height};
  } catch (const std::invalid_argument &) {
    return SHOCK_STATUS_BAD_TILE;
  }
  return SHOCK_STATUS_OK;
}

extern "C" int shock_run_tile_bytes_stoppable(
    const unsigned char *window_pixels, const ShockTile *tile, int channels,
    const ShockOptions *options, unsigned char *tile_out,
    ShockGoOnCallback go_on, void *user, int threads) {
  // Both pixel pointers have the same element type, from which run_tile deduces T; the input stays
  // const throughout.
  return run_tile(window_pixels, tile, channels, options, tile_out, go_on, user,
                  [&](const coherence_shock::Tile &t,
                      const coherence_shock::Settings &s,
                      coherence_shock::GoOnFn f, void *u) {
                    return coherence_shock::fast_filter_tile_bytes_stoppable(
                        window_pixels, t, channels, s, tile_out, f, u, threads);
                  });
}

extern "C" int shock_run_tile_floats_stoppable(
    const float *window_samples, const ShockTile *tile, int channels,
    const ShockOptions *options, float *tile_out, ShockGoOnCallback go_on,
    void *user, int threads) {
  return run_tile(
      window_samples, tile, channels, options, tile_out, go_on, user,
      [&](const coherence_shock::Tile &t, const coherence_shock::Settings &s,
          coherence_shock::GoOnFn f, void *u) {
        return coherence_shock::fast_filter_tile_floats_stoppable(
            window_samples, t, channels, s, tile_out, f, u, threads);
      });
}

extern "C" int shock_run_tile_words_stoppable(
    const unsigned short *window_words, const ShockTile *tile, int channels,
    const ShockOptions *options, unsigned short *tile_out,
    ShockGoOnCallback go_on, void *user, int threads) {
  return run_tile(
      window_words, tile, channels, options, tile_out, go_on, user,
      [&](const coherence_shock::Tile &t, const coherence_shock::Settings &s,
          coherence_shock::GoOnFn f, void *u) {
        // Counts samples, not bytes. The leading size_t makes the whole product unsigned and wide,
        // and check_call has already bounded it for this window.
        const std::size_t in =
            std::size_t(t.window.width) * t.window.height * channels;
        const std::size_t out =
            std::size_t(t.tile.width) * t.tile.height * channels;
        // Allocated within the lambda, so running out of memory becomes a status rather than an
        // exception in the caller.
        std::vector<float> window(in);
        for (std::size_t i = 0; i < in; ++i)
          window[i] = float(window_words[i] / 65535.0);
        std::vector<float> result(out);
        // Leaves before the loop that writes tile_out, so a stopped run changes none of the
        // caller's words.
        if (!coherence_shock::fast_filter_tile_floats_stoppable(
                window.data(), t, channels, s, result.data(), f, u, threads))
          return false;
        // Clamped before scaling, since a result of 1.2 would scale to 78642 and wrap to 13106 in
        // a 16-bit word; clamped, it gives 65535. lround rounds halves away from zero, so 0.5
        // becomes 32767.5 and is stored as 32768.
        for (std::size_t i = 0; i < out; ++i)
          tile_out[i] = (unsigned short)std::lround(
              std::min(1.0, std::max(0.0, double(result[i]))) * 65535);
        return true;
      });
}
