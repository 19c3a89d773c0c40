// SPDX-License-Identifier: GPL-3.0-or-later
// The shock iteration computed row by row: per band of rows and per step,
// every stage is fused so that intermediates live in a few rows instead of
// full images. Each sample goes through exactly the operations of the plain
// routines, in the same order (every tap, zero weights included), so the
// bytes are the same with any number of threads and any vector unit.
//
//   stage of a step               plain routine          fast path
//   W's rows as planes            (reads of W)           split_planes
//   S = W smoothed at sigma       gauss_filter           horizontal_pass,
//                                                        vertical_sums
//   T, the structure tensor       structure_tensor       tensor_planes
//   Tr = T smoothed at rho        gauss_filter           horizontal_pass,
//                                                        vertical_sums
//   Dir, the orientation          dominant               dominant_row
//   luma of S (linked colours)    luma_image             luma_planes
//   V, the second derivative      directional_deriv      deriv_row
//   the update                    shock_update           fill_erode,
//                                                        update_row
//   the linked update             shock_update_linked    update_row_linked
//
// Files: row_sums (the Gaussian sums, with their AVX-512 forms),
// row_stages (the other per-row stages), row_cache and band (the rows a
// thread keeps and the order it makes them in), worker_pool (the threads).
#include "filter/band.hpp"
#include "filter/filter.hpp"
#include "filter/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace coherence_shock::detail {

namespace {

std::vector<float> weights(double s) {
  const Image k = gauss_kernel(float(s), gauss_radius(s));
  return std::vector<float>(k.data.get(), k.data.get() + k.size());
}

void evolve(Image &image, const Evolution &e, ProgressFn progress, void *user,
            int threads, const StepPoll *poll) {
  Setup s;
  s.w = image.width;
  s.h = image.height;
  s.nc = image.nchannels;
  s.m = steering_channels(e, s.nc);
  s.k1 = weights(e.sigma);
  s.k2 = weights(e.rho);
  s.r1 = int(s.k1.size() / 2);
  s.r2 = int(s.k2.size() / 2);
  s.dt = e.dt;
  s.linked = links_channels(e, s.nc);
  // Eight rows per chunk: the rho pass then reads four tensor rows per
  // output row from the outer caches instead of 25, and a column block of
  // its 32 rows fits the first-level cache. Twelve or sixteen measured no
  // faster.
  s.chunk = 8;

  const bool empty = s.w == 0 || s.h == 0 || s.nc == 0;
  const int nbands =
      empty ? 1 : std::max(1, std::min(thread_count(threads), s.h));
  // Reserved: a band's row map points into its own buffers.
  std::vector<Band> bands;
  bands.reserve(std::size_t(nbands));
  if (!empty)
    for (int b = 0; b < nbands; ++b)
      bands.emplace_back(s, image.data.get(), int((long long)s.h * b / nbands),
                         int((long long)s.h * (b + 1) / nbands));

  std::atomic<bool> stop(false);
  for (int i = 0; i < e.steps; ++i) {
    if (progress)
      progress(double(i) / e.steps, user);
    if (empty)
      continue;
    for (Band &b : bands)
      b.snapshot();
    // Band 0 runs on the calling thread, so it is the one that asks.
    StepAsk ask;
    if (poll)
      ask = {poll, &stop, double(i) / e.steps, 1.0 / e.steps};
    auto band = [&](int b) {
      bands[std::size_t(b)].run(b == 0 ? &ask : nullptr, &stop);
    };
    if (nbands == 1)
      band(0);
    else
      run_on_workers(nbands, band);
    if (stop.load(std::memory_order_relaxed))
      throw StepStopped();
  }
  if (progress)
    progress(1.0, user);
}

} // namespace

void shock_evolve(Image &image, const Evolution &e, ProgressFn progress,
                  void *user, int threads, const StepPoll *poll) {
  evolve(image, e, progress, user, threads, poll);
}

void advise_huge_pages(Image &image) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Large images are touched page by page on their first step; huge pages
  // spare most of those faults. Only a hint: nothing changes if refused.
  const std::size_t huge = std::size_t(2) << 20;
  const std::size_t bytes = image.size() * sizeof(float);
  if (bytes < 4 * huge)
    return;
  const std::uintptr_t begin =
      reinterpret_cast<std::uintptr_t>(image.data.get());
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last > first)
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
  (void)image;
#endif
}

} // namespace coherence_shock::detail
