// SPDX-License-Identifier: GPL-3.0-or-later
// The Gaussian sums of the fast path: along a row (the horizontal pass,
// mirrored at the row's ends) and across rows (the vertical pass, several
// output rows at once). Each output takes its taps in order, from 0, as
// convolve does, so the sums are the plain routines' to the bit.
#ifndef SHOCK_ROW_SUMS_HPP
#define SHOCK_ROW_SUMS_HPP

#include <cstddef>
#include <vector>

namespace coherence_shock::detail {

// nout output rows at once: output j is the weighted sum of rows j .. j +
// taps - 1, len samples each.
void vertical_sums(const float *const *rows, int nout, const float *weights,
                   int taps, std::size_t len, float *const *outs);

// Brings n floats from p into the second-level cache, without waiting.
inline void prefetch(const float *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16)
    __builtin_prefetch(p + i, 0, 2);
}

// Floats to ask for while a pass runs (none if len is 0).
struct Ahead {
  const float *p = nullptr;
  std::size_t len = 0;
};

// A row of w pixels of nc samples smoothed along itself by the taps of k,
// with mirrored ends. padded holds w + k.size() - 1 pixels and taps
// k.size() pointers, both scratch. The lines of ahead are asked for a few
// at a time between blocks of the sums, where asking for them all at once
// stalled on the queue of requests.
void horizontal_pass(const float *row, int w, int nc,
                     const std::vector<float> &k, float *padded,
                     const float **taps, float *out, const Ahead &ahead = {});

} // namespace coherence_shock::detail

#endif
