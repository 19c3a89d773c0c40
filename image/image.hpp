// SPDX-License-Identifier: GPL-3.0-or-later
// A multi-channel image of samples with interleaved, row-major storage that
// is shared between copies and released by the last one.
#ifndef VORN_IMAGE_HPP
#define VORN_IMAGE_HPP

#include <boost/checked_delete.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace vorn {

template <typename T> class Image {
public:
  boost::shared_ptr<T> data;
  int width;
  int height;
  int nchannels;

  // The samples are left uninitialised: every user writes them (or calls
  // fill) before reading.
  Image(int w, int h, int nc) : width(w), height(h), nchannels(nc) {
    check_dimension("width", w);
    check_dimension("height", h);
    check_dimension("nchannels", nc);
    std::size_t n = sample_count(w, h, nc);
    // On failure to allocate the owner record, shared_ptr runs the deleter
    // on the array before rethrowing, so nothing leaks.
    data = boost::shared_ptr<T>(new T[n], boost::checked_array_deleter<T>());
  }

  Image copy() const {
    Image out(width, height, nchannels);
    std::size_t n = size();
    if (n > 0)
      std::memcpy(out.data.get(), data.get(), n * sizeof(T));
    return out;
  }

  T &operator()(int x, int y, int k) { return data.get()[index(x, y, k)]; }
  const T &operator()(int x, int y, int k) const {
    return data.get()[index(x, y, k)];
  }

  void fill(T value) {
    T *p = data.get();
    std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i)
      p[i] = value;
  }

  // Each product is formed in double and stored back at the sample's
  // precision.
  void scale(double factor) {
    T *p = data.get();
    std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i)
      p[i] = T(double(p[i]) * factor);
  }

  std::size_t size() const {
    return std::size_t(width) * std::size_t(height) * std::size_t(nchannels);
  }

private:
  std::size_t index(int x, int y, int k) const {
    return (std::size_t(y) * std::size_t(width) + std::size_t(x)) *
               std::size_t(nchannels) +
           std::size_t(k);
  }

  static void check_dimension(const char *name, int value) {
    if (value < 0)
      throw std::invalid_argument(std::string("vorn::Image: ") + name + " " +
                                  std::to_string(value) +
                                  " is negative; dimensions must be 0 or more");
  }

  static std::size_t sample_count(int w, int h, int nc) {
    const std::size_t limit =
        std::numeric_limits<std::size_t>::max() / sizeof(T);
    std::size_t n = std::size_t(w);
    if (h != 0 && n > limit / std::size_t(h))
      throw std::bad_array_new_length();
    n *= std::size_t(h);
    if (nc != 0 && n > limit / std::size_t(nc))
      throw std::bad_array_new_length();
    return n * std::size_t(nc);
  }
};

} // namespace vorn

#endif
