// SPDX-License-Identifier: GPL-3.0-or-later
// One band of rows of one step of the fast path, the work of one thread:
// per chunk of rows, the rho pass over the tensor, then for every row its
// S rows, orientation, derivative and update, in place.
#ifndef SHOCK_BAND_HPP
#define SHOCK_BAND_HPP

#include "filter/filter.hpp"
#include "filter/row_cache.hpp"
#include "filter/row_stages.hpp"
#include "filter/row_sums.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace coherence_shock::detail {

// What every band of one run shares: the image's shape, the Gaussian taps
// and the step.
struct Setup {
  int w, h, nc, m;
  int r1, r2;
  std::vector<float> k1, k2; // sigma and rho weights, 2r + 1 taps
  double dt;
  bool linked; // colours move together, decided by the luma of S
  int chunk;   // output rows that go through the vertical passes together
};

// What the band on the calling thread of a stoppable run asks, and where:
// poll->go_on with the fraction done, from start (before the step) by span
// over the step; a false answer sets stop, which every band reads between
// chunks.
struct StepAsk {
  const StepPoll *poll = nullptr;
  std::atomic<bool> *stop = nullptr;
  double start = 0, span = 0;
};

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
      sl_.init(s.h, k + 2, w + 2);
      wl_.init(s.h, 3, w + 2);
      shares_.resize(4 * std::size_t(kLinkedStrip));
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

  // Runs the step over the band. With stop, the band gives up between two
  // chunks once stop is set, leaving the step part-way; with ask, it asks
  // go_on about sixteen times over the band.
  void run(const StepAsk *ask = nullptr,
           const std::atomic<bool> *stop = nullptr) {
    hs_.clear();
    sp_.clear();
    sl_.clear();
    wl_.clear();
    wp_.clear();
    ht_.clear();
    const int rows = y1_ - y0_;
    const int every = std::max(s_.chunk, rows / 16);
    int next_ask = y0_ + every;
    for (int y = y0_; y < y1_; y += s_.chunk) {
      if (stop && stop->load(std::memory_order_relaxed))
        return;
      if (ask && ask->poll && y >= next_ask) {
        next_ask += every;
        const double done = ask->start + ask->span * (y - y0_) / rows;
        if (!ask->poll->go_on(done, ask->poll->user)) {
          ask->stop->store(true, std::memory_order_relaxed);
          return;
        }
      }
      chunk(y, std::min(y1_, y + s_.chunk));
    }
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
      // the row that the tensor two rows further on reads first, a third
      // during each plane's pass.
      const float *next = prev_row((long long)yy + 3);
      const std::size_t len = w * std::size_t(s_.nc), third = len / 3 + 1;
      float *t = tensor_.data();
      tensor_planes(wp(mirror_index((long long)yy - 1, s_.h)), wp(yy),
                    wp(mirror_index((long long)yy + 1, s_.h)), s_.w, s_.m, t,
                    t + w, t + 2 * w);
      for (std::size_t p = 0; p < 3; ++p) {
        const std::size_t from = std::min(len, p * third);
        horizontal_pass(t + p * w, s_.w, 1, s_.k2, padded_.data(), taps_.data(),
                        out + p * w,
                        {next + from, std::min(len, from + third) - from});
      }
    });
  }

  // The luma of S's row y, padded as S is.
  const float *sl(int y) {
    return sl_.get(y, [&](int yy, float *out) {
      luma_planes(sp_.slot(yy), std::size_t(s_.w) + 2, out);
    });
  }

  // The luma of W's row y, from its planes, padded as they are.
  const float *wl(int y) {
    return wl_.get(y, [&](int yy, float *out) {
      luma_planes(wp(yy), std::size_t(s_.w) + 2, out);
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
        double *sh = shares_.data();
        const std::size_t n = kLinkedStrip;
        const LinkedRows rows = {
            wl(ya), wl(y),        wl(yb),      wp(ya),       wp(y),
            wp(yb), prev_row(ya), prev_row(y), prev_row(yb), sh,
            sh + n, sh + 2 * n,   sh + 3 * n};
        update_row_linked(rows, v_.data(), s_.w, s_.nc, s_.dt, pending(y));
      } else {
        deriv_row(sp_.slot(ya), sp_.slot(y), sp_.slot(yb), &dir_[0], &dir_[w],
                  s_.w, s_.m, v_.data());
        fill_erode(v_.data(), s_.w, s_.nc, erode_.data());
        // The next row's update reads row y + 2 below it.
        update_row(prev_row(ya), prev_row(y), prev_row(yb), erode_.data(), row,
                   std::size_t(s_.nc), s_.dt, prev_row((long long)y + 2),
                   pending(y));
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
  RowCache hs_, sp_, sl_, ht_, wp_, wl_;
  std::vector<float> padded_, tensor_, tr_, dir_, v_;
  std::vector<double> shares_;
  std::vector<int> erode_;
  // Tap pointers of the horizontal passes, and the rows and outputs of the
  // vertical ones (apart, because computing a row for a vertical pass runs
  // a horizontal one).
  std::vector<const float *> taps_, rows_;
  std::vector<float *> outs_;
};

} // namespace coherence_shock::detail

#endif
