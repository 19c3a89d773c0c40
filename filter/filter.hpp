// The coherence-enhancing shock filter on float images. Every routine takes
// its images by constant reference and returns a new image.
#ifndef SHOCK_FILTER_HPP
#define SHOCK_FILTER_HPP

#include "image/image.hpp"

#include <cstddef>
#include <functional>

typedef vorn::Image<float> Image;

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

// Second derivative along the direction field, summed over the first three
// channels; one channel.
Image directional_deriv(const Image &image, const Image &direction);

// J11, J12, J22 from central differences, summed over the first three channels.
Image structure_tensor(const Image &image);

// Unit eigenvector of the tensor's eigenvalue of larger magnitude; two
// channels (x, y).
Image dominant(const Image &st);

// One explicit upwind step: erosion where V > 0, dilation elsewhere.
Image shock_update(const Image &previous, const Image &v, double dt);

typedef void (*ShockProgress)(double fraction);

// Progress with the caller's data: fraction runs from 0 to 1.
typedef void (*ShockProgressFn)(double fraction, void *user);

Image shock_enhance(const Image &image, double dt, int steps, double sigma,
                    double rho, ShockProgress progress);

// The same bytes as shock_enhance, computed in bands of rows with all stages
// of a step fused per row; threads 0 means one per core.
Image shock_enhance_fast(const Image &image, double dt, int steps, double sigma,
                         double rho, ShockProgress progress, int threads);

// shock_enhance_fast on the image itself, in place: no second image, only
// working rows.
void shock_evolve(Image &image, double dt, int steps, double sigma, double rho,
                  ShockProgress progress, int threads);

// The same, reporting to progress (which may be null) with user, and
// printing nothing.
void shock_evolve(Image &image, double dt, int steps, double sigma, double rho,
                  ShockProgressFn progress, void *user, int threads);

// Runs work over [0, n) in consecutive pieces, one per thread, on the fast
// path's worker threads; small jobs run on the calling thread.
void shock_parallel(std::size_t n, int threads,
                    const std::function<void(std::size_t, std::size_t)> &work);

// Asks the system to back a large, not yet touched image with huge pages.
void advise_huge_pages(Image &image);

// The number of threads a setting stands for: 0 or less means one per core.
int shock_thread_count(int threads);

// The filter for a total time over float samples, in place, on the fast
// path, with no diagnostic lines (progress, when given, is still called).
void shock_filter_image(Image &image, double sigma, double rho, double time,
                        ShockProgress progress, int threads);
// With user data: nothing is printed, with or without a callback.
void shock_filter_image(Image &image, double sigma, double rho, double time,
                        ShockProgressFn progress, void *user, int threads);

// The same over 8-bit samples: the bytes of shock_raw without its lines.
void shock_filter_bytes(unsigned char *buffer, int width, int height,
                        int channels, double sigma, double rho, double time,
                        ShockProgress progress, int threads);
void shock_filter_bytes(unsigned char *buffer, int width, int height,
                        int channels, double sigma, double rho, double time,
                        ShockProgressFn progress, void *user, int threads);

// shock_raw computed by the plain routines: the reference for the fast path.
void shock_raw_reference(unsigned char *buffer, int width, int height,
                         int channels, double sigma, double rho, double time,
                         ShockProgress progress);

// Number of steps of at most 0.5 that make up time, and their size.
struct StepPlan {
  int steps;
  double dt;
};
StepPlan step_plan(double time);

#endif
