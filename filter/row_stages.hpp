// SPDX-License-Identifier: GPL-3.0-or-later
// The per-row stages of the fast path, between the Gaussian sums: W's rows
// split into planes, the structure tensor, the orientation, the second
// derivative, the luma of linked colours and the update. Each runs the
// per-pixel arithmetic the plain routines run (filter/per_pixel.hpp) on one
// row, vectorised across the row's pixels.
#ifndef SHOCK_ROW_STAGES_HPP
#define SHOCK_ROW_STAGES_HPP

#include <cstddef>

namespace coherence_shock::detail {

// The first m channels of an interleaved row of w pixels of nc channels
// into m planes of w + 2 samples, from the second sample of each (the first
// and last are the padding, left to the caller).
void split_planes(const float *src, int w, int nc, int m, float *out);

// The tensor (J11, J12, J22, planar) of a row from W's rows up, mid and
// down, m planes of w + 2 samples each, padded by the end pixels.
void tensor_planes(const float *up, const float *mid, const float *down, int w,
                   int m, float *t11, float *t12, float *t22);

// The dominant orientation of planar tensor rows into planar (ex, ey).
void dominant_row(const float *t11, const float *t12, const float *t22, int w,
                  float *ex, float *ey);

// The second derivative along (ex, ey), summed over m planes of S rows of
// w + 2 samples, each padded by one pixel.
void deriv_row(const float *up, const float *mid, const float *down,
               const float *ex, const float *ey, int w, int m, float *v);

// The luma of S's planar row of plane samples (padding included).
void luma_planes(const float *s, std::size_t plane, float *out);

// Which samples of a row of w pixels of nc channels erode: those of pixels
// where v > 0.
void fill_erode(const float *v, int w, int nc, int *erode);

// The upwind update of one row of len = w * nc samples; up and down are the
// mirrored neighbour rows, erode[i] is nonzero where the sample erodes. The
// row next (if not null, len samples) is prefetched meanwhile.
void update_row(const float *up, const float *mid, const float *down,
                const int *erode, std::size_t len, std::size_t nc, double dt,
                const float *next, float *out);

// The rows of the linked update: the lumas of the three W rows (luma_planes
// of their planes), their colour planes (split_planes, padded), their
// interleaved samples (for alpha), and scratch for the shares
// (4 * kLinkedStrip).
struct LinkedRows {
  const float *ly, *my, *dy;          // lumas, w + 2 each
  const float *up, *mid, *down;       // 3 planes of w + 2 each
  const float *iup, *imid, *idown;    // w * nc each
  double *left, *right, *upw, *downw; // shares
};

// Pixels per pass of the shares and the mix: their shares stay in the
// first-level cache.
constexpr int kLinkedStrip = 256;

// The linked update of one row of w pixels of nc (3 or 4) channels into out,
// interleaved: each colour mixed with its neighbours' by the shares of its
// luma's upwind step, alpha by its own, erosion where v > 0.
void update_row_linked(const LinkedRows &r, const float *v, int w, int nc,
                       double dt, float *out);

} // namespace coherence_shock::detail

#endif
