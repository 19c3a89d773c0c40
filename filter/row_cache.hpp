// SPDX-License-Identifier: GPL-3.0-or-later
// Rows computed on demand and kept while later rows may still ask for them.
#ifndef SHOCK_ROW_CACHE_HPP
#define SHOCK_ROW_CACHE_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

namespace coherence_shock::detail {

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

} // namespace coherence_shock::detail

#endif
