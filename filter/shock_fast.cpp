// The shock iteration computed row by row: per band of rows and per step,
// every stage (sigma smoothing, tensor, rho smoothing, orientation, second
// derivative, update) is fused so that intermediates live in a few rows
// instead of full images. Each sample goes through exactly the operations of
// the plain routines, in the same order (every tap, zero weights included),
// so the bytes are the same with any number of threads and any vector unit.
#include "filter/filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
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

// Rows computed on demand and kept while the rows around the current one
// may ask for them. Every set of rows that one output row reads lies within
// 2 * radius + 1 consecutive rows, so that many slots never collide.
class RowCache {
public:
  void init(int height, int radius, std::size_t row_len) {
    const long long window = 2LL * radius + 1;
    slots_ = int(std::min<long long>(height, window));
    len_ = row_len;
    tags_.assign(std::size_t(slots_), -1);
    data_.resize(std::size_t(slots_) * row_len);
  }
  void clear() { std::fill(tags_.begin(), tags_.end(), -1); }
  template <typename F> const float *get(int row, F compute) {
    const std::size_t s = std::size_t(row % slots_);
    float *p = &data_[s * len_];
    if (tags_[s] != row) {
      compute(row, p);
      tags_[s] = row;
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
};

// A row with `pad` mirrored pixels on each side: padded pixel j holds source
// column mirror(j - pad).
void pad_row(const float *src, int w, int nc, int pad, float *out) {
  std::copy(src, src + std::size_t(w) * nc, out + std::size_t(pad) * nc);
  auto mirrored = [&](long long j) {
    const float *s = src + std::size_t(mirror_index(j, w)) * nc;
    float *o = out + std::size_t(j + pad) * nc;
    for (int c = 0; c < nc; ++c)
      o[c] = s[c];
  };
  for (long long j = -pad; j < 0; ++j)
    mirrored(j);
  for (long long j = w; j < (long long)w + pad; ++j)
    mirrored(j);
}

// Sixteen floats, added and multiplied lane by lane with the IEEE
// operations of a scalar float; unaligned loads and stores.
typedef float Vec __attribute__((vector_size(64), aligned(4)));
const std::size_t kLanes = 16;

// out[i] = sum over taps k (in order) of weight k times src_k[i], from 0.
// The horizontal pass reads src_k = padded + k * nc, the vertical pass one
// row per tap. A block of four vectors of sums stays in registers while it
// takes all taps, one after the other.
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

void horizontal_pass(const float *row, int w, int nc,
                     const std::vector<float> &k, std::vector<float> &padded,
                     std::vector<const float *> &taps, float *out) {
  const int r = int(k.size() / 2);
  pad_row(row, w, nc, r, padded.data());
  for (std::size_t t = 0; t < k.size(); ++t)
    taps[t] = padded.data() + t * std::size_t(nc);
  weighted_sum(taps.data(), k.data(), int(k.size()), std::size_t(w) * nc, out);
}

// Central differences and their products, summed over the first m channels;
// up and down are the mirrored neighbour rows, mid is padded by one pixel.
template <int NC>
SHOCK_CLONES void tensor_row_n(const float *up, const float *mid,
                               const float *down, int w, int nc_, int m_,
                               float *out) {
  // NC > 0 fixes the channel count at compile time, which lets the compiler
  // vectorise across pixels; NC == 0 takes it from the arguments.
  const int nc = NC > 0 ? NC : nc_;
  const int m = NC > 0 ? (NC < 3 ? NC : 3) : m_;
  for (int x = 0; x < w; ++x) {
    float j11 = 0.0f, j12 = 0.0f, j22 = 0.0f;
    for (int k = 0; k < m; ++k) {
      const std::size_t i = std::size_t(x) * nc + k;
      float gx = 0.0f;
      gx = gx + -0.5f * mid[i];
      gx = gx + 0.0f * mid[i + nc];
      gx = gx + 0.5f * mid[i + 2 * nc];
      float gy = 0.0f;
      gy = gy + -0.5f * up[i];
      gy = gy + 0.0f * mid[i + nc];
      gy = gy + 0.5f * down[i];
      j11 = j11 + gx * gx;
      j12 = j12 + gx * gy;
      j22 = j22 + gy * gy;
    }
    out[3 * std::size_t(x)] = j11;
    out[3 * std::size_t(x) + 1] = j12;
    out[3 * std::size_t(x) + 2] = j22;
  }
}

// The dominant orientation, written without branches so that it vectorises;
// every value it selects is computed exactly as in the plain routine. The
// tensor comes in planar rows, and so does the direction (ex, ey).
SHOCK_CLONES
void dominant_row(const float *t11, const float *t12, const float *t22, int w,
                  float *ex, float *ey) {
  for (int x = 0; x < w; ++x) {
    const double j11 = t11[x], j12 = t12[x], j22 = t22[x];
    const double b = -(j11 + j22);
    double d = b * b + (j11 * j22 - j12 * j12) * (-4.0);
    d = d < 0.0 ? 0.0 : d;
    const double root = std::sqrt(d);
    const double l1 = (root - b) * 0.5;
    const double l2 = (-b - root) * 0.5;
    const double lambda = std::fabs(l1) > std::fabs(l2) ? l1 : l2;
    const float v = float((lambda - j22) / j12);
    const float vv = v * v;
    const double n = std::sqrt(double(vv) + 1.0);
    const float vx = float(v / n);
    const float vy = float(1.0 / n);
    // A diagonal tensor, or a slope too steep to square: the axes.
    const bool axis = (j12 == 0.0) | !(std::fabs(vv) <= 3.40282347e+38f);
    const float ax = j11 >= j22 ? 1.0f : 0.0f;
    ex[x] = axis ? ax : vx;
    ey[x] = axis ? 1.0f - ax : vy;
  }
}

// Second derivative along dir, summed over the first m channels; up, mid and
// down are S rows padded by one pixel.
template <int NC>
SHOCK_CLONES void deriv_row_n(const float *up, const float *mid,
                              const float *down, const float *ex,
                              const float *ey, int w, int nc_, int m_,
                              float *v) {
  const int nc = NC > 0 ? NC : nc_;
  const int m = NC > 0 ? (NC < 3 ? NC : 3) : m_;
  for (int x = 0; x < w; ++x) {
    const float vx = ex[x], vy = ey[x];
    const float wxx = vx * vx;
    const float wxy = 2.0f * vx * vy;
    const float wyy = vy * vy;
    float sum = 0.0f;
    for (int k = 0; k < m; ++k) {
      const std::size_t l = std::size_t(x) * nc + k, c = l + nc, r = c + nc;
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
      const float term = (wxx * ixx + wxy * ixy) + wyy * iyy;
      sum = sum + term;
    }
    v[x] = sum;
  }
}

void tensor_row(const float *up, const float *mid, const float *down, int w,
                int nc, int m, float *out) {
  switch (nc) {
  case 1:
    return tensor_row_n<1>(up, mid, down, w, nc, m, out);
  case 2:
    return tensor_row_n<2>(up, mid, down, w, nc, m, out);
  case 3:
    return tensor_row_n<3>(up, mid, down, w, nc, m, out);
  case 4:
    return tensor_row_n<4>(up, mid, down, w, nc, m, out);
  default:
    return tensor_row_n<0>(up, mid, down, w, nc, m, out);
  }
}

void deriv_row(const float *up, const float *mid, const float *down,
               const float *ex, const float *ey, int w, int nc, int m,
               float *v) {
  switch (nc) {
  case 1:
    return deriv_row_n<1>(up, mid, down, ex, ey, w, nc, m, v);
  case 2:
    return deriv_row_n<2>(up, mid, down, ex, ey, w, nc, m, v);
  case 3:
    return deriv_row_n<3>(up, mid, down, ex, ey, w, nc, m, v);
  case 4:
    return deriv_row_n<4>(up, mid, down, ex, ey, w, nc, m, v);
  default:
    return deriv_row_n<0>(up, mid, down, ex, ey, w, nc, m, v);
  }
}

// The upwind update of one row; mid is the previous row padded by one pixel
// and step holds -dt (erosion) or +dt (dilation) for every sample.
SHOCK_CLONES
void update_row(const float *up, const float *mid, const float *down,
                const double *step, std::size_t len, int nc, float *out) {
  for (std::size_t i = 0; i < len; ++i) {
    const float p0 = mid[i + nc];
    const float dxm = p0 - mid[i];
    const float dxp = mid[i + 2 * nc] - p0;
    const float dym = p0 - up[i];
    const float dyp = down[i] - p0;
    const bool erode = step[i] < 0.0;
    // pos and neg: a difference that is not a number counts as 0.
    const float pxm = dxm > 0.0f ? dxm : 0.0f, nxm = dxm < 0.0f ? dxm : 0.0f;
    const float pxp = dxp > 0.0f ? dxp : 0.0f, nxp = dxp < 0.0f ? dxp : 0.0f;
    const float pym = dym > 0.0f ? dym : 0.0f, nym = dym < 0.0f ? dym : 0.0f;
    const float pyp = dyp > 0.0f ? dyp : 0.0f, nyp = dyp < 0.0f ? dyp : 0.0f;
    const float a = erode ? pxm : nxm;
    const float b = erode ? nxp : pxp;
    const float c = erode ? pym : nym;
    const float d = erode ? nyp : pyp;
    const float msq = ((a * a + b * b) + c * c) + d * d;
    const float mag = std::sqrt(msq);
    // p0 - dt * m is p0 + (-dt) * m to the bit.
    out[i] = float(double(p0) + step[i] * double(mag));
  }
}

// The step of every sample: -dt where v > 0 (erosion), +dt elsewhere.
template <int NC>
SHOCK_CLONES void fill_steps_n(const float *v, int w, int nc_, double dt,
                               double *step) {
  const int nc = NC > 0 ? NC : nc_;
  for (int x = 0; x < w; ++x) {
    const double st = v[x] > 0.0f ? -dt : dt;
    for (int c = 0; c < nc; ++c)
      step[std::size_t(x) * nc + c] = st;
  }
}

void fill_steps(const float *v, int w, int nc, double dt, double *step) {
  switch (nc) {
  case 1:
    return fill_steps_n<1>(v, w, nc, dt, step);
  case 2:
    return fill_steps_n<2>(v, w, nc, dt, step);
  case 3:
    return fill_steps_n<3>(v, w, nc, dt, step);
  case 4:
    return fill_steps_n<4>(v, w, nc, dt, step);
  default:
    return fill_steps_n<0>(v, w, nc, dt, step);
  }
}

class Band {
public:
  Band(const Setup &s) : s_(s) {
    const std::size_t row = std::size_t(s.w) * s.nc;
    hs_.init(s.h, s.r1, row);
    sp_.init(s.h, 1, row + 2 * std::size_t(s.nc));
    ht_.init(s.h, s.r2, 3 * std::size_t(s.w));
    const int pad = std::max(std::max(s.r1, s.r2), 1);
    padded_.resize((std::size_t(s.w) + 2 * std::size_t(pad)) *
                   std::size_t(std::max(s.nc, 3)));
    tensor_.resize(3 * std::size_t(s.w));
    taps_.resize(std::size_t(2 * std::max(s.r1, s.r2) + 1));
    srows_.resize(std::size_t(2 * s.r1 + 1));
    trows_.resize(std::size_t(2 * s.r2 + 1));
    tr_.resize(3 * std::size_t(s.w));
    planar_.resize(3 * std::size_t(s.w));
    dir_.resize(2 * std::size_t(s.w));
    v_.resize(std::size_t(s.w));
    step_.resize(row);
    mid_.resize(row + 2 * std::size_t(s.nc));
  }

  void run(const float *prev, float *next, int y0, int y1) {
    prev_ = prev;
    hs_.clear();
    sp_.clear();
    ht_.clear();
    for (int y = y0; y < y1; ++y)
      row(y, next + std::size_t(y) * s_.w * s_.nc);
  }

private:
  const float *prev_row(long long y) const {
    return prev_ + std::size_t(mirror_index(y, s_.h)) * s_.w * s_.nc;
  }

  // W smoothed along its row at sigma.
  const float *hs(int y) {
    return hs_.get(y, [&](int yy, float *out) {
      horizontal_pass(prev_row(yy), s_.w, s_.nc, s_.k1, padded_, taps_, out);
    });
  }

  // S, padded by one pixel.
  const float *sp(int y) {
    return sp_.get(y, [&](int yy, float *out) {
      const int r = s_.r1;
      std::vector<const float *> &rows = srows_;
      for (int k = 0; k <= 2 * r; ++k)
        rows[std::size_t(k)] = hs(mirror_index((long long)yy + k - r, s_.h));
      float *s = out + s_.nc;
      weighted_sum(rows.data(), s_.k1.data(), 2 * r + 1,
                   std::size_t(s_.w) * s_.nc, s);
      for (int c = 0; c < s_.nc; ++c) {
        out[c] = s[c];
        out[std::size_t(s_.w + 1) * s_.nc + c] =
            s[std::size_t(s_.w - 1) * s_.nc + c];
      }
    });
  }

  // The tensor of W smoothed along its row at rho.
  const float *ht(int y) {
    return ht_.get(y, [&](int yy, float *out) {
      pad_row(prev_row(yy), s_.w, s_.nc, 1, padded_.data());
      tensor_row(prev_row((long long)yy - 1), padded_.data(),
                 prev_row((long long)yy + 1), s_.w, s_.nc, s_.m,
                 tensor_.data());
      horizontal_pass(tensor_.data(), s_.w, 3, s_.k2, padded_, taps_, out);
    });
  }

  void row(int y, float *out) {
    const int r = s_.r2;
    for (int k = 0; k <= 2 * r; ++k)
      trows_[std::size_t(k)] = ht(mirror_index((long long)y + k - r, s_.h));
    weighted_sum(trows_.data(), s_.k2.data(), 2 * r + 1, 3 * std::size_t(s_.w),
                 tr_.data());
    const std::size_t w = std::size_t(s_.w);
    for (std::size_t x = 0; x < w; ++x) {
      planar_[x] = tr_[3 * x];
      planar_[w + x] = tr_[3 * x + 1];
      planar_[2 * w + x] = tr_[3 * x + 2];
    }
    dominant_row(&planar_[0], &planar_[w], &planar_[2 * w], s_.w, &dir_[0],
                 &dir_[w]);

    const float *up = sp(mirror_index((long long)y - 1, s_.h));
    const float *mid = sp(y);
    const float *down = sp(mirror_index((long long)y + 1, s_.h));
    deriv_row(up, mid, down, &dir_[0], &dir_[w], s_.w, s_.nc, s_.m, v_.data());

    fill_steps(v_.data(), s_.w, s_.nc, s_.dt, step_.data());
    pad_row(prev_row(y), s_.w, s_.nc, 1, mid_.data());
    update_row(prev_row((long long)y - 1), mid_.data(),
               prev_row((long long)y + 1), step_.data(),
               std::size_t(s_.w) * s_.nc, s_.nc, out);
  }

  const Setup &s_;
  const float *prev_ = nullptr;
  RowCache hs_, sp_, ht_;
  std::vector<float> padded_, tensor_, tr_, planar_, dir_, v_, mid_;
  std::vector<double> step_;
  // Tap pointers of the horizontal passes and row pointers of the two
  // vertical ones, apart because computing an S row computes the rows it reads.
  std::vector<const float *> taps_, srows_, trows_;
};

std::vector<float> weights(double s) {
  const Image k = gauss_kernel(float(s), gauss_radius(s));
  return std::vector<float>(k.data.get(), k.data.get() + k.size());
}

} // namespace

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

void shock_evolve(Image &image, double dt, int steps, double sigma, double rho,
                  ShockProgress progress, int threads) {
  Setup s;
  s.w = image.width;
  s.h = image.height;
  s.nc = image.nchannels;
  s.m = std::min(s.nc, 3);
  s.k1 = weights(sigma);
  s.k2 = weights(rho);
  s.r1 = int(s.k1.size() / 2);
  s.r2 = int(s.k2.size() / 2);
  s.dt = dt;

  const bool empty = s.w == 0 || s.h == 0 || s.nc == 0;
  const int nbands =
      empty ? 1 : std::max(1, std::min(shock_thread_count(threads), s.h));
  Image next(s.w, s.h, s.nc);
  advise_huge_pages(next);
  std::vector<Band> bands;
  if (!empty)
    for (int b = 0; b < nbands; ++b)
      bands.emplace_back(s);

  for (int i = 0; i < steps; ++i) {
    if (progress)
      progress(double(i) / steps);
    else
      std::printf("iteration: %d/%d\n", i, steps);
    if (empty)
      continue;

    const float *prev = image.data.get();
    float *out = next.data.get();
    auto band_rows = [&](int b) {
      return std::make_pair(int((long long)s.h * b / nbands),
                            int((long long)s.h * (b + 1) / nbands));
    };
    std::vector<std::thread> workers;
    for (int b = 1; b < nbands; ++b)
      workers.emplace_back([&, b] {
        const auto r = band_rows(b);
        bands[std::size_t(b)].run(prev, out, r.first, r.second);
      });
    const auto r0 = band_rows(0);
    bands[0].run(prev, out, r0.first, r0.second);
    for (std::thread &t : workers)
      t.join();
    std::swap(image, next);
  }
  if (progress)
    progress(1.0);
  else
    std::printf("Shocking complete.\n");
  std::fflush(stdout);
}

Image shock_enhance_fast(const Image &image, double dt, int steps, double sigma,
                         double rho, ShockProgress progress, int threads) {
  Image w = image.copy();
  shock_evolve(w, dt, steps, sigma, rho, progress, threads);
  return w;
}
