// SPDX-License-Identifier: GPL-3.0-or-later
// Compiled once per instruction set, through filter/kernels_*.cpp, into the
// namespace SHOCK_ISA_NS; the functions marked SHOCK_TARGET get that set.
#ifndef SHOCK_ISA_NS
#error "compiled through filter/kernels_*.cpp, once per instruction set"
#endif
#include "filter/row_sums.hpp"
#include "filter/fast_simd.hpp"
#include "filter/filter.hpp"

#include <algorithm>

namespace coherence_shock::detail::SHOCK_ISA_NS {
namespace {

#ifdef SHOCK_VEC_BYTES
// Generic vectors of the unit's own width, which GCC keeps in registers
// (it spills wider ones to the stack); the operations on each lane are the
// same whatever the width.
typedef float Vec __attribute__((vector_size(SHOCK_VEC_BYTES), aligned(4)));
const std::size_t kLanes = SHOCK_VEC_BYTES / sizeof(float);
#endif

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

// out[i] = sum over taps k (in order) of weight k times src_k[i], from 0:
// the horizontal pass, with src_k = row + k * nc. A block of eight vectors
// of sums stays in registers while it takes all taps, one after the other.
SHOCK_TARGET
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

#ifdef SHOCK_AVX512_ROWS
// weighted_sum over taps k * step floats apart (reach (taps - 1) * step
// below 32: each tap's vector lies within two of the loaded ones), reading
// src[0, len + reach). A block of eight output vectors
// loads its ten source vectors once and forms each tap's shifted vectors
// from them in registers, where unaligned loads at every tap would split
// cache lines; the sums are the same operations in the same order.
SHOCK_TARGET void shifted_sum_avx512(const float *src, int step,
                                     const float *weights, int taps,
                                     std::size_t len, float *out,
                                     const Ahead &ahead) {
  const std::size_t reach = std::size_t(taps - 1) * std::size_t(step);
  const std::size_t avail = len + reach;
  const __m512i iota =
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // The lines of ahead, spread evenly over the blocks.
  const std::size_t lines = (ahead.len + 15) / 16, blocks = len / 128 + 1;
  const std::size_t per_block = (lines + blocks - 1) / blocks;
  std::size_t line = 0;
  std::size_t i0 = 0;
  for (; i0 + 128 <= len && i0 + 160 <= avail; i0 += 128) {
    for (std::size_t j = 0; j < per_block && line < lines; ++j, ++line)
      __builtin_prefetch(ahead.p + 16 * line, 0, 2);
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
  for (; line < lines; ++line)
    __builtin_prefetch(ahead.p + 16 * line, 0, 2);
}

#endif

#ifdef SHOCK_AVX512_ROWS
// The block part of vertical_sums, two outputs at a time: outputs j and
// j + 1 share all but one of their rows, so each row is loaded once for
// both (tap k of j is tap k - 1 of j + 1), which halves the loads that
// otherwise bound the pass; each output still takes its taps in order.
// Returns the columns done.
SHOCK_TARGET std::size_t vertical_pairs_avx512(const float *const *rows,
                                               int nout, const float *weights,
                                               int taps, std::size_t len,
                                               float *const *outs) {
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
SHOCK_TARGET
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

} // namespace

void vertical_sums(const float *const *rows, int nout, const float *weights,
                   int taps, std::size_t len, float *const *outs) {
  std::size_t done = 0;
#ifdef SHOCK_AVX512_ROWS
  done = vertical_pairs_avx512(rows, nout, weights, taps, len, outs);
#endif
  vertical_sums_from(done, rows, nout, weights, taps, len, outs);
}

// A row smoothed along itself with mirrored ends. The inner pixels read the
// row in place; only the r pixels at each end go through a mirrored copy.
void horizontal_pass(const float *row, int w, int nc,
                     const std::vector<float> &k, float *padded,
                     const float **taps, float *out, const Ahead &ahead) {
  const int r = int(k.size() / 2), n = int(k.size());
  const std::size_t pnc = std::size_t(nc);
  auto from = [&](const float *base) {
    for (int t = 0; t < n; ++t)
      taps[t] = base + std::size_t(t) * pnc;
  };
  if (r > 0 && w >= 4 * r) {
#ifdef SHOCK_AVX512_ROWS
    if (2 * std::size_t(r) * pnc < 32)
      shifted_sum_avx512(row, nc, k.data(), n, std::size_t(w - 2 * r) * pnc,
                         out + std::size_t(r) * pnc, ahead);
    else
#endif
    {
      prefetch(ahead.p, ahead.len);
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
  prefetch(ahead.p, ahead.len);
  pad_cols(row, w, nc, -r, (long long)w + 2 * r, padded);
  from(padded);
  weighted_sum(taps, k.data(), n, std::size_t(w) * pnc, out);
}

} // namespace coherence_shock::detail::SHOCK_ISA_NS
