// The shock iteration computed row by row: per band of rows and per step,
// every stage (sigma smoothing, tensor, rho smoothing, orientation, second
// derivative, update) is fused so that intermediates live in a few rows
// instead of full images. Each sample goes through exactly the operations of
// the plain routines, in the same order (every tap, zero weights included),
// so the bytes are the same with any number of threads and any vector unit.
#include "filter/filter.hpp"
#include "filter/per_pixel.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&         \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SHOCK_AVX512_ROWS 1
#include <immintrin.h>
#endif

// The hot loops are compiled for the widest vector unit the processor has;
// every clone performs the same IEEE operations on each lane.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&         \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SHOCK_CLONES                                                           \
  __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define SHOCK_CLONES
#endif

namespace {

// Rows computed on demand and kept while later rows may still ask for them.
// The rows in use at any one time lie within `span` consecutive rows (the
// mirrored borders fold back into that range), so a slot per row of the
// span never collides.
class RowCache {
public:
  void init(int height, long long span, std::size_t row_len) {
    slots_ = int(std::max<long long>(1, std::min<long long>(height, span)));
    len_ = row_len;
    tags_.assign(std::size_t(slots_), -1);
    data_.resize(std::size_t(slots_) * row_len);
  }
  void clear() { std::fill(tags_.begin(), tags_.end(), -1); }
  bool has(int row) const { return tags_[std::size_t(row % slots_)] == row; }
  float *slot(int row) { return &data_[std::size_t(row % slots_) * len_]; }
  void mark(int row) { tags_[std::size_t(row % slots_)] = row; }
  template <typename F> const float *get(int row, F compute) {
    float *p = slot(row);
    if (!has(row)) {
      compute(row, p);
      mark(row);
    }
    return p;
  }

private:
  int slots_ = 0;
  std::size_t len_ = 0;
  std::vector<int> tags_;
  std::vector<float> data_;
};

struct Setup {
  int w, h, nc, m;
  int r1, r2;
  std::vector<float> k1, k2; // sigma and rho weights, 2r + 1 taps
  double dt;
  bool linked; // colours move together, decided by the luma of S
  int chunk;   // output rows that go through the vertical passes together
};

// count pixels of a row starting at column first (which may lie outside the
// row): pixel j holds source column mirror(first + j).
void pad_cols(const float *src, int w, int nc, long long first, long long count,
              float *out) {
  for (long long j = 0; j < count; ++j) {
    const float *s = src + std::size_t(mirror_index(first + j, w)) * nc;
    float *o = out + std::size_t(j) * nc;
    for (int c = 0; c < nc; ++c)
      o[c] = s[c];
  }
}

// Sixteen floats, added and multiplied lane by lane with the IEEE
// operations of a scalar float; unaligned loads and stores.
typedef float Vec __attribute__((vector_size(64), aligned(4)));
const std::size_t kLanes = 16;

// out[i] = sum over taps k (in order) of weight k times src_k[i], from 0:
// the horizontal pass, with src_k = row + k * nc. A block of eight vectors
// of sums stays in registers while it takes all taps, one after the other.
SHOCK_CLONES
void weighted_sum(const float *const *src, const float *weights, int taps,
                  std::size_t len, float *out) {
  const std::size_t block = 8 * kLanes;
  std::size_t i0 = 0;
  for (; i0 + block <= len; i0 += block) {
    Vec a[8] = {};
    for (int k = 0; k < taps; ++k) {
      const float wk = weights[k];
      const float *s = src[k] + i0;
      for (int v = 0; v < 8; ++v)
        a[v] = a[v] + wk * *(const Vec *)(s + v * kLanes);
    }
    for (int v = 0; v < 8; ++v)
      *(Vec *)(out + i0 + v * kLanes) = a[v];
  }
  for (; i0 + kLanes <= len; i0 += kLanes) {
    Vec a = {};
    for (int k = 0; k < taps; ++k)
      a = a + weights[k] * *(const Vec *)(src[k] + i0);
    *(Vec *)(out + i0) = a;
  }
  for (; i0 < len; ++i0) {
    float acc = 0.0f;
    for (int k = 0; k < taps; ++k)
      acc = acc + weights[k] * src[k][i0];
    out[i0] = acc;
  }
}

#if SHOCK_AVX512_ROWS
// weighted_sum over taps k * step floats apart (reach (taps - 1) * step
// below 32: each tap's vector lies within two of the loaded ones), reading
// src[0, len + reach). A block of eight output vectors
// loads its ten source vectors once and forms each tap's shifted vectors
// from them in registers, where unaligned loads at every tap would split
// cache lines; the sums are the same operations in the same order.
__attribute__((target("avx512f"))) void
shifted_sum_avx512(const float *src, int step, const float *weights, int taps,
                   std::size_t len, float *out) {
  const std::size_t reach = std::size_t(taps - 1) * std::size_t(step);
  const std::size_t avail = len + reach;
  const __m512i iota =
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t i0 = 0;
  for (; i0 + 128 <= len && i0 + 160 <= avail; i0 += 128) {
    __m512 x[10], a[8];
    for (int j = 0; j < 10; ++j)
      x[j] = _mm512_loadu_ps(src + i0 + 16 * j);
    for (int v = 0; v < 8; ++v)
      a[v] = _mm512_setzero_ps();
    for (int k = 0; k < taps; ++k) {
      const int off = k * step;
      const __m512 wk = _mm512_set1_ps(weights[k]);
      const __m512i idx = _mm512_add_epi32(iota, _mm512_set1_epi32(off & 15));
      if (off < 16)
        for (int v = 0; v < 8; ++v)
          a[v] = _mm512_add_ps(
              a[v],
              _mm512_mul_ps(wk, _mm512_permutex2var_ps(x[v], idx, x[v + 1])));
      else
        for (int v = 0; v < 8; ++v)
          a[v] = _mm512_add_ps(
              a[v], _mm512_mul_ps(
                        wk, _mm512_permutex2var_ps(x[v + 1], idx, x[v + 2])));
    }
    for (int v = 0; v < 8; ++v)
      _mm512_storeu_ps(out + i0 + 16 * v, a[v]);
  }
  for (; i0 + 16 <= len; i0 += 16) {
    __m512 a = _mm512_setzero_ps();
    for (int k = 0; k < taps; ++k)
      a = _mm512_add_ps(
          a, _mm512_mul_ps(_mm512_set1_ps(weights[k]),
                           _mm512_loadu_ps(src + i0 + std::size_t(k) * step)));
    _mm512_storeu_ps(out + i0, a);
  }
  for (; i0 < len; ++i0) {
    float acc = 0.0f;
    for (int k = 0; k < taps; ++k)
      acc = acc + weights[k] * src[i0 + std::size_t(k) * step];
    out[i0] = acc;
  }
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}
#endif

#if SHOCK_AVX512_ROWS
// The block part of vertical_sums, two outputs at a time: outputs j and
// j + 1 share all but one of their rows, so each row is loaded once for
// both (tap k of j is tap k - 1 of j + 1), which halves the loads that
// otherwise bound the pass; each output still takes its taps in order.
// Returns the columns done.
__attribute__((target("avx512f"))) std::size_t
vertical_pairs_avx512(const float *const *rows, int nout, const float *weights,
                      int taps, std::size_t len, float *const *outs) {
  const std::size_t block = 8 * kLanes;
  const int nrows = nout + taps - 1;
  std::size_t i0 = 0;
  for (; i0 + block <= len; i0 += block) {
    if (i0 + 2 * block <= len)
      for (int k = 0; k < nrows; ++k)
        for (std::size_t v = 0; v < block; v += kLanes)
          __builtin_prefetch(rows[k] + i0 + block + v, 0, 3);
    int j = 0;
    for (; j + 2 <= nout; j += 2) {
      Vec a[8] = {}, b[8] = {};
      const float *s = rows[j] + i0;
      for (int v = 0; v < 8; ++v)
        a[v] = a[v] + weights[0] * *(const Vec *)(s + v * kLanes);
      for (int k = 1; k < taps; ++k) {
        const float wa = weights[k], wb = weights[k - 1];
        s = rows[j + k] + i0;
        for (int v = 0; v < 8; ++v) {
          const Vec x = *(const Vec *)(s + v * kLanes);
          a[v] = a[v] + wa * x;
          b[v] = b[v] + wb * x;
        }
      }
      s = rows[j + taps] + i0;
      for (int v = 0; v < 8; ++v)
        b[v] = b[v] + weights[taps - 1] * *(const Vec *)(s + v * kLanes);
      for (int v = 0; v < 8; ++v) {
        *(Vec *)(outs[j] + i0 + v * kLanes) = a[v];
        *(Vec *)(outs[j + 1] + i0 + v * kLanes) = b[v];
      }
    }
    for (; j < nout; ++j) {
      Vec a[8] = {};
      for (int k = 0; k < taps; ++k) {
        const float *s = rows[j + k] + i0;
        for (int v = 0; v < 8; ++v)
          a[v] = a[v] + weights[k] * *(const Vec *)(s + v * kLanes);
      }
      for (int v = 0; v < 8; ++v)
        *(Vec *)(outs[j] + i0 + v * kLanes) = a[v];
    }
  }
  return i0;
}
#endif

// The vertical pass for nout output rows at once: output j is the weighted
// sum of rows j .. j + taps - 1, the same operations as weighted_sum. The
// work goes column block by column block, so the nout + taps - 1 rows of
// one block stay in the first-level cache while every output takes them.
SHOCK_CLONES
void vertical_sums_from(std::size_t i0, const float *const *rows, int nout,
                        const float *weights, int taps, std::size_t len,
                        float *const *outs) {
  const std::size_t block = 8 * kLanes;
  const int nrows = nout + taps - 1;
  for (; i0 + block <= len; i0 += block) {
    // The rows of the next block: most come from the outer caches, and
    // asking for them now hides the wait behind this block's sums.
    if (i0 + 2 * block <= len)
      for (int k = 0; k < nrows; ++k)
        for (std::size_t v = 0; v < block; v += kLanes)
          __builtin_prefetch(rows[k] + i0 + block + v, 0, 3);
    for (int j = 0; j < nout; ++j) {
      Vec a[8] = {};
      for (int k = 0; k < taps; ++k) {
        const float wk = weights[k];
        const float *s = rows[j + k] + i0;
        for (int v = 0; v < 8; ++v)
          a[v] = a[v] + wk * *(const Vec *)(s + v * kLanes);
      }
      for (int v = 0; v < 8; ++v)
        *(Vec *)(outs[j] + i0 + v * kLanes) = a[v];
    }
  }
  for (; i0 + kLanes <= len; i0 += kLanes)
    for (int j = 0; j < nout; ++j) {
      Vec a = {};
      for (int k = 0; k < taps; ++k)
        a = a + weights[k] * *(const Vec *)(rows[j + k] + i0);
      *(Vec *)(outs[j] + i0) = a;
    }
  for (; i0 < len; ++i0)
    for (int j = 0; j < nout; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < taps; ++k)
        acc = acc + weights[k] * rows[j + k][i0];
      outs[j][i0] = acc;
    }
}

void vertical_sums(const float *const *rows, int nout, const float *weights,
                   int taps, std::size_t len, float *const *outs) {
  std::size_t done = 0;
#if SHOCK_AVX512_ROWS
  if (has_avx512())
    done = vertical_pairs_avx512(rows, nout, weights, taps, len, outs);
#endif
  vertical_sums_from(done, rows, nout, weights, taps, len, outs);
}

// A row smoothed along itself with mirrored ends. The inner pixels read the
// row in place; only the r pixels at each end go through a mirrored copy.
void horizontal_pass(const float *row, int w, int nc,
                     const std::vector<float> &k, float *padded,
                     const float **taps, float *out) {
  const int r = int(k.size() / 2), n = int(k.size());
  const std::size_t pnc = std::size_t(nc);
  auto from = [&](const float *base) {
    for (int t = 0; t < n; ++t)
      taps[t] = base + std::size_t(t) * pnc;
  };
  if (r > 0 && w >= 4 * r) {
#if SHOCK_AVX512_ROWS
    if (2 * std::size_t(r) * pnc < 32 && has_avx512())
      shifted_sum_avx512(row, nc, k.data(), n, std::size_t(w - 2 * r) * pnc,
                         out + std::size_t(r) * pnc);
    else
#endif
    {
      from(row);
      weighted_sum(taps, k.data(), n, std::size_t(w - 2 * r) * pnc,
                   out + std::size_t(r) * pnc);
    }
    // The ends through a mirrored copy, at least one vector's worth of
    // pixels each so that they are summed as vectors: the pixels beyond the
    // r at an end come out as the same operations on the same samples as
    // the inner pass gave them.
    const int e = std::min(w, std::max(r, (15 + nc) / nc));
    pad_cols(row, w, nc, -r, e + 2 * r, padded);
    from(padded);
    weighted_sum(taps, k.data(), n, std::size_t(e) * pnc, out);
    pad_cols(row, w, nc, w - e - r, e + 2 * r, padded);
    weighted_sum(taps, k.data(), n, std::size_t(e) * pnc,
                 out + std::size_t(w - e) * pnc);
    return;
  }
  pad_cols(row, w, nc, -r, (long long)w + 2 * r, padded);
  from(padded);
  weighted_sum(taps, k.data(), n, std::size_t(w) * pnc, out);
}

// Brings n floats from p into the second-level cache, without waiting.
void prefetch(const float *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16)
    __builtin_prefetch(p + i, 0, 2);
}

// The dominant orientation of planar tensor rows into planar (ex, ey).
SHOCK_CLONES
void dominant_row(const float *t11, const float *t12, const float *t22, int w,
                  float *ex, float *ey) {
  for (int x = 0; x < w; ++x)
    orientation(t11[x], t12[x], t22[x], ex[x], ey[x]);
}

// Second derivative along dir, summed over the first M channels; up, mid and
// down are S rows of M planes of w + 2 samples, each padded by one pixel, so
// that every neighbour is a load at unit stride.
template <int M>
SHOCK_CLONES void
deriv_row_m(const float *__restrict up, const float *__restrict mid,
            const float *__restrict down, const float *__restrict ex,
            const float *__restrict ey, int w, float *__restrict v) {
  const std::size_t plane = std::size_t(w) + 2;
  for (int x = 0; x < w; ++x) {
    const DerivWeights wgt = deriv_weights(ex[x], ey[x]);
    float sum = 0.0f;
    for (int k = 0; k < M; ++k) {
      const std::size_t l = std::size_t(k) * plane + std::size_t(x);
      const std::size_t c = l + 1, r = c + 1;
      float ixx = 0.0f;
      ixx = ixx + 1.0f * mid[l];
      ixx = ixx + -2.0f * mid[c];
      ixx = ixx + 1.0f * mid[r];
      float iyy = 0.0f;
      iyy = iyy + 1.0f * up[c];
      iyy = iyy + -2.0f * mid[c];
      iyy = iyy + 1.0f * down[c];
      float ixy = 0.0f;
      ixy = ixy + 0.25f * up[l];
      ixy = ixy + 0.0f * up[c];
      ixy = ixy + -0.25f * up[r];
      ixy = ixy + 0.0f * mid[l];
      ixy = ixy + 0.0f * mid[c];
      ixy = ixy + 0.0f * mid[r];
      ixy = ixy + -0.25f * down[l];
      ixy = ixy + 0.0f * down[c];
      ixy = ixy + 0.25f * down[r];
      sum = sum + deriv_term(wgt, ixx, ixy, iyy);
    }
    v[x] = sum;
  }
}

// The first m channels of an interleaved row of w pixels into m planes of
// w + 2 samples, from the second sample of each (the first and last are the
// padding).
template <int NC>
SHOCK_CLONES void split_planes_n(const float *__restrict src, int w, int nc_,
                                 int m_, float *__restrict out) {
  const std::size_t nc = NC > 0 ? NC : nc_;
  const int m = NC > 0 ? (NC < 3 ? NC : 3) : m_;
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
  switch (nc) {
  case 2:
    return split_planes_n<2>(src, w, nc, m, out);
  case 3:
    return split_planes_n<3>(src, w, nc, m, out);
  case 4:
    return split_planes_n<4>(src, w, nc, m, out);
  default:
    return split_planes_n<0>(src, w, nc, m, out);
  }
}

// The tensor of a row from W rows of M planes of w + 2 samples, each padded
// by its end pixel (a pixel beyond either end is the end pixel itself).
template <int M>
SHOCK_CLONES void
tensor_row_m(const float *__restrict up, const float *__restrict mid,
             const float *__restrict down, int w, float *__restrict t11,
             float *__restrict t12, float *__restrict t22) {
  const std::size_t plane = std::size_t(w) + 2;
  for (int x = 0; x < w; ++x) {
    float j11 = 0.0f, j12 = 0.0f, j22 = 0.0f;
    for (int k = 0; k < M; ++k) {
      const std::size_t l = std::size_t(k) * plane + std::size_t(x);
      const std::size_t c = l + 1, r = c + 1;
      float gx = 0.0f;
      gx = gx + -0.5f * mid[l];
      gx = gx + 0.0f * mid[c];
      gx = gx + 0.5f * mid[r];
      float gy = 0.0f;
      gy = gy + -0.5f * up[c];
      gy = gy + 0.0f * mid[c];
      gy = gy + 0.5f * down[c];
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
  switch (m) {
  case 1:
    return tensor_row_m<1>(up, mid, down, w, t11, t12, t22);
  case 2:
    return tensor_row_m<2>(up, mid, down, w, t11, t12, t22);
  default:
    return tensor_row_m<3>(up, mid, down, w, t11, t12, t22);
  }
}

void deriv_row(const float *up, const float *mid, const float *down,
               const float *ex, const float *ey, int w, int m, float *v) {
  switch (m) {
  case 1:
    return deriv_row_m<1>(up, mid, down, ex, ey, w, v);
  case 2:
    return deriv_row_m<2>(up, mid, down, ex, ey, w, v);
  default:
    return deriv_row_m<3>(up, mid, down, ex, ey, w, v);
  }
}

// The upwind update of one row of len = w * nc samples; up and down are the
// mirrored neighbour rows, erode[i] is nonzero where the sample erodes.
SHOCK_CLONES
void update_row(const float *up, const float *mid, const float *down,
                const int *erode, std::size_t len, std::size_t nc, double dt,
                float *out) {
  if (len == nc) {
    for (std::size_t i = 0; i < len; ++i)
      out[i] =
          upwind(mid[i], mid[i], mid[i], up[i], down[i], erode[i] != 0, dt);
    return;
  }
  for (std::size_t i = 0; i < nc; ++i)
    out[i] =
        upwind(mid[i], mid[i], mid[i + nc], up[i], down[i], erode[i] != 0, dt);
  for (std::size_t i = nc; i < len - nc; ++i)
    out[i] = upwind(mid[i], mid[i - nc], mid[i + nc], up[i], down[i],
                    erode[i] != 0, dt);
  for (std::size_t i = len - nc; i < len; ++i)
    out[i] =
        upwind(mid[i], mid[i - nc], mid[i], up[i], down[i], erode[i] != 0, dt);
}

// The linked update of one row of w pixels of NC (3 or 4) channels: each
// colour mixed with its neighbours' by the shares of its luma's upwind step,
// alpha by its own. Each stage is a loop of its own at unit stride where it
// can be: the lumas of the three rows (the middle one padded by its end
// pixels, which stand in for the missing neighbours), the shares, the mix.
struct LinkedRows {
  float *ly, *my, *dy;               // lumas: w, w + 2 (padded), w
  double *left, *right, *upw, *down; // shares, w each
};

template <int NC>
SHOCK_CLONES void
update_row_linked_n(const float *__restrict up, const float *__restrict mid,
                    const float *__restrict down, const float *__restrict v,
                    int w, double dt, const LinkedRows &r,
                    float *__restrict out) {
  float *__restrict ly = r.ly, *__restrict my = r.my, *__restrict dy = r.dy;
  for (int x = 0; x < w; ++x) {
    const std::size_t i = std::size_t(x) * NC;
    ly[x] = luma(up[i], up[i + 1], up[i + 2]);
    my[x + 1] = luma(mid[i], mid[i + 1], mid[i + 2]);
    dy[x] = luma(down[i], down[i + 1], down[i + 2]);
  }
  my[0] = my[1];
  my[w + 1] = my[w];
  double *__restrict sl = r.left, *__restrict sr = r.right,
                     *__restrict su = r.upw, *__restrict sd = r.down;
  for (int x = 0; x < w; ++x) {
    const LinkedShares sh = linked_shares(my[x + 1], my[x], my[x + 2], ly[x],
                                          dy[x], v[x] > 0.0f, dt);
    sl[x] = sh.left;
    sr[x] = sh.right;
    su[x] = sh.up;
    sd[x] = sh.down;
  }
  // A pixel at either end is its own missing neighbour (with a share of 0).
  auto pixel = [&](int x, int xm, int xp) {
    const LinkedShares sh = {sl[x], sr[x], su[x], sd[x]};
    const std::size_t i = std::size_t(x) * NC, l = std::size_t(xm) * NC,
                      rr = std::size_t(xp) * NC;
    for (int k = 0; k < 3; ++k)
      out[i + k] = linked_mix(sh, mid[i + k], mid[l + k], mid[rr + k],
                              up[i + k], down[i + k]);
    for (int k = 3; k < NC; ++k)
      out[i + k] = upwind(mid[i + k], mid[l + k], mid[rr + k], up[i + k],
                          down[i + k], v[x] > 0.0f, dt);
  };
  if (w == 1) {
    pixel(0, 0, 0);
    return;
  }
  pixel(0, 0, 1);
  for (int x = 1; x < w - 1; ++x)
    pixel(x, x - 1, x + 1);
  pixel(w - 1, w - 2, w - 1);
}

void update_row_linked(const float *up, const float *mid, const float *down,
                       const float *v, int w, int nc, double dt,
                       const LinkedRows &r, float *out) {
  if (nc == 4)
    update_row_linked_n<4>(up, mid, down, v, w, dt, r, out);
  else
    update_row_linked_n<3>(up, mid, down, v, w, dt, r, out);
}

// The luma of S's planar row (padding included), for the linked decision.
SHOCK_CLONES
void luma_planes(const float *s, std::size_t plane, float *out) {
  const float *r = s, *g = s + plane, *b = s + 2 * plane;
  for (std::size_t i = 0; i < plane; ++i)
    out[i] = luma(r[i], g[i], b[i]);
}

// Which samples erode: those of pixels where v > 0.
template <int NC>
SHOCK_CLONES void fill_erode_n(const float *v, int w, int nc_, int *erode) {
  const int nc = NC > 0 ? NC : nc_;
  for (int x = 0; x < w; ++x) {
    const int e = v[x] > 0.0f;
    for (int c = 0; c < nc; ++c)
      erode[std::size_t(x) * nc + c] = e;
  }
}

void fill_erode(const float *v, int w, int nc, int *erode) {
  switch (nc) {
  case 1:
    return fill_erode_n<1>(v, w, nc, erode);
  case 2:
    return fill_erode_n<2>(v, w, nc, erode);
  case 3:
    return fill_erode_n<3>(v, w, nc, erode);
  case 4:
    return fill_erode_n<4>(v, w, nc, erode);
  default:
    return fill_erode_n<0>(v, w, nc, erode);
  }
}

// The rows [y0, y1) of one step, in chunks of rows: per chunk, the rho pass
// over the tensor takes its rows column block by column block, then every
// row of the chunk gets its S rows, orientation, derivative and update.
//
// The step works in place. Every stage reads rows at or below the row being
// updated, except the update, which also reads the row above: so each new
// row waits in a buffer until the next row's update has read the old one.
// The rows of the other bands that this band reads are copied before the
// step (snapshot), since their own bands overwrite them meanwhile.
class Band {
public:
  Band(const Setup &s, float *image, int y0, int y1)
      : s_(s), image_(image), y0_(y0), y1_(y1) {
    const std::size_t w = std::size_t(s.w), nc = std::size_t(s.nc);
    const std::size_t row = w * nc;
    const int k = s.chunk;
    // The S rows of a chunk and its two neighbours are made together, from
    // the 2 r + k + 2 rows smoothed along the row that they read.
    // Both hold the first m channels only, a plane of w + 2 samples each
    // (the derivative reads one pixel beyond either end).
    const std::size_t planes = std::size_t(s.m) * (w + 2);
    hs_.init(s.h, k + 2 + 2LL * s.r1, planes);
    sp_.init(s.h, k + 2, planes);
    if (s.linked)
      sl_.init(s.h, k + 2, w + 2);
    // W's rows in the same planes, from the tensor's first read of a row
    // (the rho reach ahead of the chunk) to the sigma pass's last.
    wp_.init(s.h, k + 4 + 2LL * std::max(s.r1, s.r2), planes);
    ht_.init(s.h, k + 2LL * s.r2, 3 * w);
    const std::size_t pad = std::size_t(std::max(std::max(s.r1, s.r2), 1));
    padded_.resize((w + 2 * pad) * std::max<std::size_t>(nc, 1));
    tensor_.resize(3 * w);
    taps_.resize(2 * pad + 1);
    rows_.resize(std::size_t(k) + 2 * pad + 2);
    outs_.resize(std::size_t(k) + 3);
    tr_.resize(std::size_t(k) * 3 * w);
    dir_.resize(2 * w);
    v_.resize(w);
    erode_.resize(row);
    if (s.linked) {
      lumas_.resize(3 * w + 2);
      shares_.resize(4 * w);
    }
    pending_.resize(2 * row);
    map_rows();
  }

  // Copies the rows of other bands that this band reads, as they are
  // before the step: call for every band before any band runs.
  void snapshot() {
    const std::size_t row = std::size_t(s_.w) * std::size_t(s_.nc);
    for (std::size_t i = 0; i < outside_.size(); ++i)
      std::copy(image_ + std::size_t(outside_[i]) * row,
                image_ + std::size_t(outside_[i] + 1) * row, &copies_[i * row]);
  }

  void run() {
    hs_.clear();
    sp_.clear();
    sl_.clear();
    wp_.clear();
    ht_.clear();
    for (int y = y0_; y < y1_; y += s_.chunk)
      chunk(y, std::min(y1_, y + s_.chunk));
    // The band's last row: nothing reads its old value any more.
    store(y1_ - 1);
  }

private:
  // Where each row the band reads lies: its own rows in the image, the
  // others in the snapshot. The reads reach one row beyond the smoothed
  // rows (the differences), and the tensor's prefetch two more.
  void map_rows() {
    const long long reach = std::max(s_.r1, s_.r2) + 3;
    const std::size_t row = std::size_t(s_.w) * std::size_t(s_.nc);
    src_.assign(std::size_t(s_.h), nullptr);
    for (long long y = y0_ - reach; y < y1_ + reach; ++y) {
      const int m = mirror_index(y, s_.h);
      if (src_[std::size_t(m)])
        continue;
      if (m >= y0_ && m < y1_) {
        src_[std::size_t(m)] = image_ + std::size_t(m) * row;
      } else {
        outside_.push_back(m);
        src_[std::size_t(m)] = image_; // set below, once copies_ is sized
      }
    }
    copies_.resize(outside_.size() * row);
    for (std::size_t i = 0; i < outside_.size(); ++i)
      src_[std::size_t(outside_[i])] = &copies_[i * row];
  }

  const float *prev_row(long long y) const {
    return src_[std::size_t(mirror_index(y, s_.h))];
  }

  float *pending(int y) {
    return &pending_[std::size_t(y & 1) * std::size_t(s_.w) * s_.nc];
  }

  // Writes row y's new samples over its old ones.
  void store(int y) {
    const std::size_t row = std::size_t(s_.w) * std::size_t(s_.nc);
    const float *p = pending(y);
    std::copy(p, p + row, image_ + std::size_t(y) * row);
  }

  // The first m channels of W's row, a plane each, padded by the end
  // pixels.
  const float *wp(int y) {
    return wp_.get(y, [&](int yy, float *out) {
      split_planes(prev_row(yy), s_.w, s_.nc, s_.m, out);
      const std::size_t plane = std::size_t(s_.w) + 2;
      for (int c = 0; c < s_.m; ++c) {
        float *q = out + std::size_t(c) * plane;
        q[0] = q[1];
        q[plane - 1] = q[plane - 2];
      }
    });
  }

  // W smoothed along its row at sigma, in the same planes.
  const float *hs(int y) {
    return hs_.get(y, [&](int yy, float *out) {
      const float *in = wp(yy);
      const std::size_t plane = std::size_t(s_.w) + 2;
      for (std::size_t c = 0; c < std::size_t(s_.m); ++c)
        horizontal_pass(in + c * plane + 1, s_.w, 1, s_.k1, padded_.data(),
                        taps_.data(), out + c * plane + 1);
    });
  }

  // The tensor of W, planar, smoothed along its row at rho.
  const float *ht(int y) {
    return ht_.get(y, [&](int yy, float *out) {
      const std::size_t w = std::size_t(s_.w);
      // This is the first read of image row yy + 1: its lines come from
      // memory, and waiting for them was most of the tensor's time. Ask for
      // the row that the tensor two rows further on reads first.
      prefetch(prev_row((long long)yy + 3), w * std::size_t(s_.nc));
      float *t = tensor_.data();
      tensor_planes(wp(mirror_index((long long)yy - 1, s_.h)), wp(yy),
                    wp(mirror_index((long long)yy + 1, s_.h)), s_.w, s_.m, t,
                    t + w, t + 2 * w);
      for (std::size_t p = 0; p < 3; ++p)
        horizontal_pass(t + p * w, s_.w, 1, s_.k2, padded_.data(), taps_.data(),
                        out + p * w);
    });
  }

  // The luma of S's row y, padded as S is.
  const float *sl(int y) {
    return sl_.get(y, [&](int yy, float *out) {
      luma_planes(sp_.slot(yy), std::size_t(s_.w) + 2, out);
    });
  }

  // S rows lo .. hi, padded by one pixel, computed in runs of missing rows.
  void ensure_s(int lo, int hi) {
    const int r = s_.r1;
    const std::size_t plane = std::size_t(s_.w) + 2;
    const std::size_t len = std::size_t(s_.m) * plane;
    for (int p = lo; p <= hi;) {
      if (sp_.has(p)) {
        ++p;
        continue;
      }
      int q = p;
      while (q < hi && !sp_.has(q + 1))
        ++q;
      const int n = q - p + 1;
      for (int j = 0; j < n + 2 * r; ++j)
        rows_[std::size_t(j)] = hs(mirror_index((long long)p - r + j, s_.h));
      for (int j = 0; j < n; ++j)
        outs_[std::size_t(j)] = sp_.slot(p + j);
      // The whole planes, padding included (in the smoothed rows it stays
      // zero), which is then set to the end pixels.
      vertical_sums(rows_.data(), n, s_.k1.data(), 2 * r + 1, len,
                    outs_.data());
      for (int j = 0; j < n; ++j) {
        float *o = sp_.slot(p + j);
        for (int c = 0; c < s_.m; ++c) {
          float *q = o + std::size_t(c) * plane;
          q[0] = q[1];
          q[plane - 1] = q[plane - 2];
        }
        sp_.mark(p + j);
      }
      p = q + 1;
    }
  }

  void chunk(int a, int b) {
    const int n = b - a, r = s_.r2, h = s_.h;
    const std::size_t w = std::size_t(s_.w), w3 = 3 * w;
    const std::size_t row = w * std::size_t(s_.nc);
    for (int j = 0; j < n + 2 * r; ++j)
      rows_[std::size_t(j)] = ht(mirror_index((long long)a - r + j, h));
    for (int j = 0; j < n; ++j)
      outs_[std::size_t(j)] = &tr_[std::size_t(j) * w3];
    vertical_sums(rows_.data(), n, s_.k2.data(), 2 * r + 1, w3, outs_.data());
    // The S rows of the whole chunk in one vertical pass, column block by
    // column block, as for the tensor.
    ensure_s(std::max(0, a - 1), std::min(h - 1, b));
    for (int y = a; y < b; ++y) {
      const float *tr = &tr_[std::size_t(y - a) * w3];
      dominant_row(tr, tr + w, tr + 2 * w, s_.w, &dir_[0], &dir_[w]);
      const int ya = mirror_index((long long)y - 1, h);
      const int yb = mirror_index((long long)y + 1, h);
      if (s_.linked) {
        // One decision for the colours: the derivative of S's luma.
        deriv_row(sl(ya), sl(y), sl(yb), &dir_[0], &dir_[w], s_.w, 1,
                  v_.data());
        float *l = lumas_.data();
        double *sh = shares_.data();
        const LinkedRows rows = {l,      l + w,      l + 2 * w + 2, sh,
                                 sh + w, sh + 2 * w, sh + 3 * w};
        update_row_linked(prev_row(ya), prev_row(y), prev_row(yb), v_.data(),
                          s_.w, s_.nc, s_.dt, rows, pending(y));
      } else {
        deriv_row(sp_.slot(ya), sp_.slot(y), sp_.slot(yb), &dir_[0], &dir_[w],
                  s_.w, s_.m, v_.data());
        fill_erode(v_.data(), s_.w, s_.nc, erode_.data());
        update_row(prev_row(ya), prev_row(y), prev_row(yb), erode_.data(), row,
                   std::size_t(s_.nc), s_.dt, pending(y));
      }
      if (y > y0_)
        store(y - 1);
    }
  }

  const Setup &s_;
  float *const image_;
  const int y0_, y1_;
  // The row each row index reads from, and the snapshot's rows.
  std::vector<const float *> src_;
  std::vector<int> outside_;
  std::vector<float> copies_, pending_;
  RowCache hs_, sp_, sl_, ht_, wp_;
  std::vector<float> padded_, tensor_, tr_, dir_, v_, lumas_;
  std::vector<double> shares_;
  std::vector<int> erode_;
  // Tap pointers of the horizontal passes, and the rows and outputs of the
  // vertical ones (apart, because computing a row for a vertical pass runs
  // a horizontal one).
  std::vector<const float *> taps_, rows_;
  std::vector<float *> outs_;
};

std::vector<float> weights(double s) {
  const Image k = gauss_kernel(float(s), gauss_radius(s));
  return std::vector<float>(k.data.get(), k.data.get() + k.size());
}

// Worker threads that live for the whole process: a step hands each of them
// a band and waits for all. One step runs at a time; concurrent callers take
// turns step by step.
class Workers {
public:
  static Workers &get() {
    static Workers workers;
    return workers;
  }

  // Runs job(b) for b in [0, n): band 0 on the calling thread.
  template <typename F> void run(int n, F &job) {
    if (getpid() != owner_) {
      // A child forked after the workers started: they stayed in the parent
      // (and so may the state of its locks), so the bands run here.
      for (int b = 0; b < n; ++b)
        job(b);
      return;
    }
    std::lock_guard<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (int(threads_.size()) < n - 1) {
      // A new worker starts from the generation before this step's, so it
      // takes this step's band however late it starts.
      const int id = int(threads_.size()) + 1;
      const unsigned long seen = generation_;
      threads_.emplace_back([this, id, seen] { serve(id, seen); });
    }
    job_ = [&job](int b) { job(b); };
    bands_ = n;
    pending_ = n - 1;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    job(0);
    lock.lock();
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

  ~Workers() {
    if (getpid() != owner_) {
      // The threads are the parent's: let go of their handles unjoined.
      for (std::thread &t : threads_)
        new std::thread(std::move(t));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
      t.join();
  }

private:
  Workers() : owner_(getpid()) {}

  void serve(int id, unsigned long seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_)
        return;
      seen = generation_;
      if (id >= bands_)
        continue;
      lock.unlock();
      job_(id);
      lock.lock();
      if (--pending_ == 0)
        done_.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex turn_, mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  std::function<void(int)> job_;
  int bands_ = 0, pending_ = 0;
  unsigned long generation_ = 0;
  bool stop_ = false;
};

void evolve(Image &image, const Evolution &e, ShockProgressFn progress,
            void *user, int threads) {
  Setup s;
  s.w = image.width;
  s.h = image.height;
  s.nc = image.nchannels;
  s.m = std::min(s.nc, 3);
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
      empty ? 1 : std::max(1, std::min(shock_thread_count(threads), s.h));
  // Reserved: a band's row map points into its own buffers.
  std::vector<Band> bands;
  bands.reserve(std::size_t(nbands));
  if (!empty)
    for (int b = 0; b < nbands; ++b)
      bands.emplace_back(s, image.data.get(), int((long long)s.h * b / nbands),
                         int((long long)s.h * (b + 1) / nbands));

  for (int i = 0; i < e.steps; ++i) {
    if (progress)
      progress(double(i) / e.steps, user);
    if (empty)
      continue;
    for (Band &b : bands)
      b.snapshot();
    auto band = [&](int b) { bands[std::size_t(b)].run(); };
    if (nbands == 1)
      band(0);
    else
      Workers::get().run(nbands, band);
  }
  if (progress)
    progress(1.0, user);
}

} // namespace

void shock_parallel(std::size_t n, int threads,
                    const std::function<void(std::size_t, std::size_t)> &work) {
  // Pieces of at least a quarter of a million items, so that a small job
  // does not wake the workers for nothing.
  const std::size_t most = n / 262144 + 1;
  const int parts = int(
      std::min<std::size_t>(std::size_t(shock_thread_count(threads)), most));
  if (parts <= 1)
    return work(0, n);
  auto piece = [&](int b) {
    work(n / parts * b + std::min<std::size_t>(b, n % parts),
         n / parts * (b + 1) + std::min<std::size_t>(b + 1, n % parts));
  };
  Workers::get().run(parts, piece);
}

void shock_evolve(Image &image, const Evolution &e, ShockProgressFn progress,
                  void *user, int threads) {
  evolve(image, e, progress, user, threads);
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

int shock_thread_count(int threads) {
  if (threads > 0)
    return threads;
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? int(n) : 1;
}

Image shock_enhance_fast(const Image &image, const Evolution &e, int threads) {
  Image w = image.copy();
  shock_evolve(w, e, nullptr, nullptr, threads);
  return w;
}
