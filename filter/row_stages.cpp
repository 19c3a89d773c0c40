// SPDX-License-Identifier: GPL-3.0-or-later
// Compiled once per instruction set, through filter/kernels_*.cpp, into the
// namespace SHOCK_ISA_NS; the functions marked SHOCK_TARGET get that set.
#ifndef SHOCK_ISA_NS
#error "compiled through filter/kernels_*.cpp, once per instruction set"
#endif
#include "filter/row_stages.hpp"
#include "filter/fast_simd.hpp"
#include "filter/per_pixel.hpp"

#include <algorithm>
#include <type_traits>

namespace coherence_shock::detail::SHOCK_ISA_NS {

// The one dispatch on a channel count: f gets the count as a constant for one
// to four, which the row loops below are specialised for, and 0 for any other
// count, which they then read at run time.
template <typename F> void by_count(int n, F f) {
  switch (n) {
  case 1:
    return f(std::integral_constant<int, 1>());
  case 2:
    return f(std::integral_constant<int, 2>());
  case 3:
    return f(std::integral_constant<int, 3>());
  case 4:
    return f(std::integral_constant<int, 4>());
  default:
    return f(std::integral_constant<int, 0>());
  }
}

// The steering planes that the tensor and the derivative are specialised
// for: one to three; 0 reads the count at run time (four or more).
template <int N> constexpr int steer_planes = N >= 1 && N <= 3 ? N : 0;

// The linked rows hold three colours and, in four channels, alpha.
template <int N> constexpr int linked_channels = N == 4 ? 4 : 3;

// The dominant orientation of planar tensor rows into planar (ex, ey), in
// two passes (the slopes, kept in ex, then the vectors), whose chains of a
// square root and a division each are short enough for the processor to
// overlap many pixels; and with one division by n where the plain routine
// has two. A row with a sample that the product may not round as the
// quotient (product_quotient) is done again the plain way.
SHOCK_TARGET
void dominant_row(const float *__restrict t11, const float *__restrict t12,
                  const float *__restrict t22, int w, float *__restrict ex,
                  float *__restrict ey) {
  for (int x = 0; x < w; ++x)
    ex[x] = orientation_slope(t11[x], t12[x], t22[x]);
  int unsure = 0;
  for (int x = 0; x < w; ++x)
    unsure |=
        orientation_vector<true>(ex[x], t11[x], t12[x], t22[x], ex[x], ey[x]);
  if (unsure)
    for (int x = 0; x < w; ++x)
      orientation(t11[x], t12[x], t22[x], ex[x], ey[x]);
}

// Second derivative along dir, summed over the first M channels (m when M
// is 0); up, mid and down are S rows of M planes of w + 2 samples, each
// padded by one pixel, so that every neighbour is a load at unit stride.
template <int M>
SHOCK_TARGET void
deriv_row_m(const float *__restrict up, const float *__restrict mid,
            const float *__restrict down, const float *__restrict ex,
            const float *__restrict ey, int w, int m_, float *__restrict v) {
  const std::size_t plane = std::size_t(w) + 2;
  const int m = M > 0 ? M : m_;
  for (int x = 0; x < w; ++x) {
    const DerivWeights wgt = deriv_weights(ex[x], ey[x]);
    float sum = 0.0f;
    for (int k = 0; k < m; ++k) {
      const std::size_t l = std::size_t(k) * plane + std::size_t(x);
      const std::size_t c = l + 1, r = c + 1;
      const float ixx = taps(0.0f, kSecond, mid[l], mid[c], mid[r]);
      const float iyy = taps(0.0f, kSecond, up[c], mid[c], down[c]);
      float ixy = taps(0.0f, kMixed[0], up[l], up[c], up[r]);
      ixy = taps(ixy, kMixed[1], mid[l], mid[c], mid[r]);
      ixy = taps(ixy, kMixed[2], down[l], down[c], down[r]);
      sum = sum + deriv_term(wgt, ixx, ixy, iyy);
    }
    v[x] = sum;
  }
}

// The first m channels of an interleaved row of w pixels into m planes of
// w + 2 samples, from the second sample of each (the first and last are the
// padding).
template <int NC>
SHOCK_TARGET void split_planes_n(const float *__restrict src, int w, int nc_,
                                 int m_, float *__restrict out) {
  const std::size_t nc = NC > 0 ? NC : nc_;
  const int m = m_;
  const std::size_t n = std::size_t(w), plane = n + 2;
  if (m == 3) {
    // One pass for all three, which vectorises as one deinterleave.
    float *__restrict o0 = out + 1, *__restrict o1 = o0 + plane,
                      *__restrict o2 = o1 + plane;
    for (std::size_t x = 0; x < n; ++x) {
      o0[x] = src[x * nc];
      o1[x] = src[x * nc + 1];
      o2[x] = src[x * nc + 2];
    }
    return;
  }
  for (int c = 0; c < m; ++c) {
    float *__restrict o = out + std::size_t(c) * plane + 1;
    for (std::size_t x = 0; x < n; ++x)
      o[x] = src[x * nc + std::size_t(c)];
  }
}

void split_planes(const float *src, int w, int nc, int m, float *out) {
  by_count(nc, [&](auto n) {
    split_planes_n<decltype(n)::value>(src, w, nc, m, out);
  });
}

// The tensor of a row from W rows of M planes of w + 2 samples, each padded
// by its end pixel (a pixel beyond either end is the end pixel itself).
template <int M>
SHOCK_TARGET void
tensor_row_m(const float *__restrict up, const float *__restrict mid,
             const float *__restrict down, int w, int m_, float *__restrict t11,
             float *__restrict t12, float *__restrict t22) {
  const std::size_t plane = std::size_t(w) + 2;
  const int m = M > 0 ? M : m_;
  for (int x = 0; x < w; ++x) {
    float j11 = 0.0f, j12 = 0.0f, j22 = 0.0f;
    for (int k = 0; k < m; ++k) {
      const std::size_t l = std::size_t(k) * plane + std::size_t(x);
      const std::size_t c = l + 1, r = c + 1;
      const float gx = taps(0.0f, kCentral, mid[l], mid[c], mid[r]);
      const float gy = taps(0.0f, kCentral, up[c], mid[c], down[c]);
      j11 = j11 + gx * gx;
      j12 = j12 + gx * gy;
      j22 = j22 + gy * gy;
    }
    t11[x] = j11;
    t12[x] = j12;
    t22[x] = j22;
  }
}

void tensor_planes(const float *up, const float *mid, const float *down, int w,
                   int m, float *t11, float *t12, float *t22) {
  by_count(m, [&](auto n) {
    tensor_row_m<steer_planes<decltype(n)::value>>(up, mid, down, w, m, t11,
                                                   t12, t22);
  });
}

void deriv_row(const float *up, const float *mid, const float *down,
               const float *ex, const float *ey, int w, int m, float *v) {
  by_count(m, [&](auto n) {
    deriv_row_m<steer_planes<decltype(n)::value>>(up, mid, down, ex, ey, w, m,
                                                  v);
  });
}

// The upwind update of one row of len = w * nc samples; up and down are the
// mirrored neighbour rows, erode[i] is nonzero where the sample erodes.
template <typename Step>
SHOCK_TARGET void update_row_t(const float *up, const float *mid,
                               const float *down, const int *erode,
                               std::size_t len, std::size_t nc, Step dt,
                               const float *next, float *out) {
  if (len == nc) {
    for (std::size_t i = 0; i < len; ++i)
      out[i] =
          upwind(mid[i], mid[i], mid[i], up[i], down[i], erode[i] != 0, dt);
    return;
  }
  for (std::size_t i = 0; i < nc; ++i)
    out[i] =
        upwind(mid[i], mid[i], mid[i + nc], up[i], down[i], erode[i] != 0, dt);
  // In strips, each asking for the same stretch of the row that the next
  // row's update reads below it (a line at a time, so that the requests
  // never queue up): that row was last read a rho reach ago.
  const std::size_t strip = 256;
  for (std::size_t i0 = nc; i0 < len - nc; i0 += strip) {
    const std::size_t end = std::min(len - nc, i0 + strip);
    if (next)
      for (std::size_t i = i0; i < end; i += 16)
        __builtin_prefetch(next + i, 0, 2);
    for (std::size_t i = i0; i < end; ++i)
      out[i] = upwind(mid[i], mid[i - nc], mid[i + nc], up[i], down[i],
                      erode[i] != 0, dt);
  }
  for (std::size_t i = len - nc; i < len; ++i)
    out[i] =
        upwind(mid[i], mid[i - nc], mid[i], up[i], down[i], erode[i] != 0, dt);
}

// A step of 2^k runs in float (BinaryStep), without the conversions to
// double and back that were a third of the update's operations.
void update_row(const float *up, const float *mid, const float *down,
                const int *erode, std::size_t len, std::size_t nc, double dt,
                const float *next, float *out) {
  if (binary_step(dt))
    update_row_t(up, mid, down, erode, len, nc, BinaryStep{float(dt)}, next,
                 out);
  else
    update_row_t(up, mid, down, erode, len, nc, dt, next, out);
}

// The linked update for NC channels, strip by strip: the shares from the
// lumas, then the mix of the colours over W's planes, where every neighbour
// is a load at unit stride (the padding stands in for a missing one, with a
// share of 0); then alpha (NC = 4) over the interleaved rows.
template <int NC>
SHOCK_TARGET void update_row_linked_n(const LinkedRows &r,
                                      const float *__restrict v, int w,
                                      double dt, float *__restrict out) {
  const std::size_t plane = std::size_t(w) + 2;
  const float *__restrict ly = r.ly + 1, *__restrict my = r.my,
                          *__restrict dy = r.dy + 1;
  const float *__restrict up = r.up + 1, *__restrict mid = r.mid + 1,
                          *__restrict down = r.down + 1;
  double *__restrict sl = r.left, *__restrict sr = r.right,
                     *__restrict su = r.upw, *__restrict sd = r.downw;
  for (int x0 = 0; x0 < w; x0 += kLinkedStrip) {
    const int n = std::min(kLinkedStrip, w - x0);
    for (int j = 0; j < n; ++j) {
      const int x = x0 + j;
      const LinkedShares sh = linked_shares(my[x + 1], my[x], my[x + 2], ly[x],
                                            dy[x], v[x] > 0.0f, dt);
      sl[j] = sh.left;
      sr[j] = sh.right;
      su[j] = sh.up;
      sd[j] = sh.down;
    }
    for (int j = 0; j < n; ++j) {
      const std::size_t x = std::size_t(x0 + j);
      const LinkedShares sh = {sl[j], sr[j], su[j], sd[j]};
      for (int k = 0; k < 3; ++k) {
        const std::size_t c = std::size_t(k) * plane + x;
        out[x * NC + k] =
            linked_mix(sh, mid[c], mid[c - 1], mid[c + 1], up[c], down[c]);
      }
    }
  }
  if (NC == 4) {
    const float *ua = r.iup + 3, *ma = r.imid + 3, *da = r.idown + 3;
    auto alpha = [&](int x, int xm, int xp) {
      const std::size_t i = std::size_t(x) * NC;
      out[i + 3] =
          upwind(ma[i], ma[std::size_t(xm) * NC], ma[std::size_t(xp) * NC],
                 ua[i], da[i], v[x] > 0.0f, dt);
    };
    alpha(0, 0, w > 1 ? 1 : 0);
    for (int x = 1; x < w - 1; ++x)
      alpha(x, x - 1, x + 1);
    if (w > 1)
      alpha(w - 1, w - 2, w - 1);
  }
}

void update_row_linked(const LinkedRows &r, const float *v, int w, int nc,
                       double dt, float *out) {
  by_count(nc, [&](auto n) {
    update_row_linked_n<linked_channels<decltype(n)::value>>(r, v, w, dt, out);
  });
}

// The luma of S's planar row (padding included), for the linked decision.
SHOCK_TARGET
void luma_planes(const float *s, std::size_t plane, float *out) {
  const float *r = s, *g = s + plane, *b = s + 2 * plane;
  for (std::size_t i = 0; i < plane; ++i)
    out[i] = luma(r[i], g[i], b[i]);
}

// Which samples erode: those of pixels where v > 0.
template <int NC>
SHOCK_TARGET void fill_erode_n(const float *v, int w, int nc_, int *erode) {
  const int nc = NC > 0 ? NC : nc_;
  for (int x = 0; x < w; ++x) {
    const int e = v[x] > 0.0f;
    for (int c = 0; c < nc; ++c)
      erode[std::size_t(x) * nc + c] = e;
  }
}

void fill_erode(const float *v, int w, int nc, int *erode) {
  by_count(nc,
           [&](auto n) { fill_erode_n<decltype(n)::value>(v, w, nc, erode); });
}

} // namespace coherence_shock::detail::SHOCK_ISA_NS
