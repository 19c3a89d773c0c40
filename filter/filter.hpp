// SPDX-License-Identifier: GPL-3.0-or-later
// The core's own routines, behind the public entries (coherence_shock.hpp,
// shock_raw.h): the coherence-enhancing shock filter on float images, every
// stage a routine of its own (each takes its images by constant reference
// and returns a new image), and the fast path that fuses them. Nothing here
// checks its arguments, and the installed library does not export it.
#ifndef SHOCK_FILTER_HPP
#define SHOCK_FILTER_HPP

#include "filter/coherence_shock.hpp"
#include "image/image.hpp"

#include <cstddef>
#include <functional>

namespace coherence_shock::detail {

typedef vorn::Image<float> Image;

// Throws std::invalid_argument with the settings table's message when a
// setting is outside its range.
void check_settings(const Settings &settings);

// The index of the first sample that shock_sample_ok refuses, or -1.
long long first_bad_sample(const float *samples, std::size_t count);

// Throws std::invalid_argument naming the first sample that shock_sample_ok
// refuses, by its row, column and channel (counted from x0, y0) and value,
// and what is allowed.
void check_samples(const float *samples, int width, int height, int channels,
                   int x0 = 0, int y0 = 0);

// Maps a source index into [0, n-1]: mirrored with the edge sample repeated,
// mirrored twice beyond one copy, and 0 farther out.
inline int mirror_index(long long i, long long n) {
  if (i < 0)
    i = -i - 1;
  if (i >= n)
    i = 2 * n - 1 - i;
  if (i < 0)
    i = 0;
  return int(i);
}

// Correlation of every channel with channel 0 of the kernel, anchored at
// (kernel.width / 2, kernel.height / 2), with mirrored borders.
Image convolve(const Image &image, const Image &kernel);

// The normalised Gaussian weights of 2 * radius + 1 taps as a one-row kernel.
Image gauss_kernel(float sigma, int radius);

// Separable Gaussian smoothing: rows first, then columns.
Image gauss_filter(const Image &image, float sigma, int radius);

// Radius of a Gaussian that covers three standard deviations of scale s.
int gauss_radius(double s);

// Second derivative along the direction field, summed over the first steer
// channels (those that steer the filter); one channel.
Image directional_deriv(const Image &image, const Image &direction,
                        int steer = 3);

// J11, J12, J22 from central differences, summed over the first steer
// channels.
Image structure_tensor(const Image &image, int steer = 3);

// Unit eigenvector of the tensor's eigenvalue of larger magnitude; two
// channels (x, y).
Image dominant(const Image &st);

// One explicit upwind step: erosion where V > 0, dilation elsewhere.
Image shock_update(const Image &previous, const Image &v, double dt);

// Luma of the first three channels, one channel.
Image luma_image(const Image &image);

// The linked step of a colour image (3 or 4 channels): each pixel's colour
// moves towards its neighbours' colours by the shares of its luma's upwind
// step; a fourth channel (alpha) takes its own upwind step.
Image shock_update_linked(const Image &previous, const Image &v, double dt);

// What every step of a run does: steps of dt at the given scales, with the
// colour channels linked or each on its own. Channels are linked only in
// images of three or four channels.
struct Evolution {
  double dt;
  int steps;
  double sigma;
  double rho;
  bool link_channels;
  int steer = 0; // Settings::steer_channels: 0 for the channel count's rule
};

// The steps that make up the settings' time, at the settings' scales.
Evolution evolution_of(const Settings &settings);

// Whether a run of e on an image of nchannels moves its colours together.
bool links_channels(const Evolution &e, int nchannels);

// How many of the first channels of an image of nchannels steer a run of e.
int steering_channels(const Evolution &e, int nchannels);

// Asked from within the steps of a run that can stop: the calling thread
// calls go_on with the fraction done every few rows of its band, and a
// false answer stops every band at its next chunk of rows, leaving the
// step part-way. The run then throws StepStopped.
struct StepPoll {
  bool (*go_on)(double fraction, void *user);
  void *user;
};
struct StepStopped {};

// The plain reference: every stage over the whole image, one routine per
// stage, on the calling thread. Prints nothing; progress may be null.
Image shock_enhance(const Image &image, const Evolution &e, ProgressFn progress,
                    void *user);

// The fast path, the same bits as shock_enhance: all stages of a step fused
// per band of rows, on the image itself, in place; threads 0 means one per
// core. Prints nothing.
void shock_evolve(Image &image, const Evolution &e, ProgressFn progress,
                  void *user, int threads, const StepPoll *poll = nullptr);

// Runs work over [0, n) in consecutive pieces, one per thread, on the fast
// path's worker threads; small jobs run on the calling thread.
void shock_parallel(std::size_t n, int threads,
                    const std::function<void(std::size_t, std::size_t)> &work);

// Asks the system to back a large, not yet touched image with huge pages.
void advise_huge_pages(Image &image);

// The filter for the settings over float samples, in place, on the fast
// path. Prints nothing; progress may be null.
void shock_filter_image(Image &image, const Settings &settings,
                        ProgressFn progress, void *user, int threads,
                        const StepPoll *poll = nullptr);

// The same over 8-bit samples: each byte b filtered as b / 255, each result
// stored as 255 times it, truncated.
void shock_filter_bytes(unsigned char *buffer, int width, int height,
                        int channels, const Settings &settings,
                        ProgressFn progress, void *user, int threads,
                        const StepPoll *poll = nullptr);

// The diagnostic lines of a run of steps as a progress function: a line
// "iteration: i/steps" before each step and "Shocking complete." at the
// end. user points to the ShockLines.
struct ShockLines {
  int steps;
};
void shock_print_lines(double fraction, void *user);

// coherence_shock::step_plan without its check: any time, NaN and
// infinities included (NaN runs no step; the count saturates at INT_MIN and
// INT_MAX).
StepPlan plan_steps(double time);

// The caller's width x height x channels samples as an image that shares
// them without owning them: the image never frees them.
inline Image borrowed_image(float *samples, int width, int height,
                            int channels) {
  Image image(0, 0, channels);
  image.width = width;
  image.height = height;
  image.data = boost::shared_ptr<float>(samples, [](float *) {});
  return image;
}

} // namespace coherence_shock::detail

#endif
