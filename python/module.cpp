// SPDX-License-Identifier: GPL-3.0-or-later
// The compiled half of the Python package coherence_shock: numpy samples in
// the library's own layout (rows of interleaved channels) through the
// public entries, with the interpreter's lock released while they run. The
// package's Python half (coherence_shock/__init__.py) checks the arguments
// and moves the channel axis; this half converts the samples as the
// shock-filter tool does and runs the filter.
#include "filter/coherence_shock.hpp"
#include "filter/settings.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace cs = coherence_shock;

namespace {

// What the filter's progress calls carry back to the interpreter: the
// caller's progress function, and the first error it (or an interrupt)
// raised, which stops the run.
struct Relay {
  // None means that no function was given. A Relay is built before the lock is released and
  // destroyed after it is taken back, because copying or dropping this object changes a Python
  // reference count.
  py::object progress;
  // An error is kept here instead of being thrown through the filter's frames; the entry that
  // started the run rethrows it once the filter has returned.
  std::optional<py::error_already_set> error;
  // Tells a False from the progress function apart from an error, since relay_progress returns
  // false for both.
  bool declined = false;
};

// Raised as coherence_shock.Stopped when the progress function returns
// False.
struct Stopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The filter calls this while the interpreter's lock is released. The user pointer is the Relay on
// the starting entry's stack, which outlives the run, and returning false asks the filter to stop.
bool relay_progress(double fraction, void *user) {
  Relay *r = static_cast<Relay *>(user);
  // Declared outside the try block so that the lock is still held in the catch, where the Python
  // error is moved and the caught one destroyed.
  py::gil_scoped_acquire gil;
  try {
    // Ctrl+C: Python's handler has only set a flag; this raises the
    // KeyboardInterrupt (on the main thread; elsewhere it does nothing).
    if (PyErr_CheckSignals() != 0)
      throw py::error_already_set();
    // Only the object False itself stops the run. A function that returns nothing gives None and
    // goes on, and so does one that returns 0.
    if (!r->progress.is_none() && r->progress(fraction).is(py::bool_(false))) {
      r->declined = true;
      return false;
    }
  } catch (py::error_already_set &e) {
    r->error.emplace(std::move(e));
    return false;
  }
  return true;
}

// Turns the numbers into Settings, or raises ValueError with the text that shock_check_settings
// wrote. Only sigma, rho and time are checked here; link_channels and steer_channels are copied as
// given.
cs::Settings settings_of(double sigma, double rho, double time,
                         bool link_channels, int steer_channels = 0) {
  char message[256];
  if (!shock_check_settings(sigma, rho, time, message, sizeof message))
    throw py::value_error(message);
  cs::Settings s;
  s.sigma = sigma;
  s.rho = rho;
  s.time = time;
  s.link_channels = link_channels;
  s.steer_channels = steer_channels;
  return s;
}

// The index of the first sample the filter cannot take (shock_sample_ok:
// NaN, infinite or beyond SHOCK_MAX_MAGNITUDE), or -1.
template <typename T> std::int64_t first_non_finite(const T *s, std::size_t n) {
  // Scans in storage order, so the sample reported is the first by row, then column, then channel.
  // With no samples the answer is -1.
  for (std::size_t i = 0; i < n; ++i)
    if (!shock_sample_ok(double(s[i])))
      return std::int64_t(i);
  return -1;
}

// 16- and 32-bit samples by their full range, as the tool reads and writes
// 16-bit ones: v / max in double, and back rounded to the nearest step
// within 0 to max.
template <typename T> float from_samples(T v) {
  // Doubles are only narrowed, never scaled. Integers map to 0 to 1: a 16-bit 65535 becomes 1.0. A
  // float has fewer digits than a 32-bit sample, so 4294967294 and 4294967295 both become 1.0.
  if constexpr (std::is_same_v<T, double>)
    return float(v);
  else
    return float(double(v) / double(std::numeric_limits<T>::max()));
}

template <typename T> T to_samples(float s) {
  // Doubles are widened without clamping. For integers the clamp comes before the cast, so the
  // result fits T: with 16 bits, 1.2 gives 65535, -0.1 gives 0, and 0.5 gives 32767.5, which
  // llround takes away from zero to 32768.
  if constexpr (std::is_same_v<T, double>)
    return double(s);
  else
    return T(std::llround(std::min(1.0, std::max(0.0, double(s))) *
                          double(std::numeric_limits<T>::max())));
}

// The refusal of such a sample, by its place and value.
py::value_error bad_sample(std::int64_t row, std::int64_t column,
                           std::int64_t channel, double value) {
  char text[400];
  std::snprintf(text, sizeof text,
                "the sample at row %lld, column %lld, channel %lld is not "
                "finite or beyond the allowed magnitude (%.9g); every sample "
                "must be a finite number from %g to %g",
                (long long)row, (long long)column, (long long)channel, value,
                -SHOCK_MAX_MAGNITUDE, SHOCK_MAX_MAGNITUDE);
  return py::value_error(text);
}

// Filters a whole image of one sample type into a new array, leaving the caller's untouched.
// Python objects are handled before and after the block that releases the lock; inside it only raw
// pointers and plain values are used, and failures are noted in bad, done and relay to be raised
// afterwards.
template <typename T>
py::array_t<T> filter_as(const py::array &image, const cs::Settings &s,
                         int threads, const py::object &progress) {
  // Gives the samples in one contiguous run, copying when the array is laid out otherwise, such as
  // a transposed view. On failure it returns an empty handle, which the next test must catch
  // before ndim is read.
  const auto in = py::array_t<T, py::array::c_style>::ensure(image);
  if (!in || in.ndim() != 3)
    throw py::value_error("the samples must be a 3-D array of rows, columns "
                          "and channels");
  const py::ssize_t height = in.shape(0), width = in.shape(1),
                    channels = in.shape(2);
  if (channels < 1)
    throw py::value_error("the image has no channels; 1 or more are allowed");
  // The filter takes int sizes, and both values are narrowed to int below.
  if (width > INT32_MAX || height > INT32_MAX)
    throw py::value_error("the image is wider or taller than 2^31 - 1 pixels");
  py::array_t<T> out({height, width, channels});
  const std::size_t n = std::size_t(height * width * channels);
  const T *src = in.data();
  T *dst = out.mutable_data();
  Relay relay{progress, std::nullopt};
  // Stays true when a bad sample keeps the filter from running, so bad has to be looked at before
  // done.
  bool done = true;
  std::int64_t bad = -1;
  {
    // The lock comes back at the end of this scope, also when the filter throws, so the exception
    // reaches pybind11 with the lock held.
    py::gil_scoped_release release;
    const int w = int(width), h = int(height), nc = int(channels);
    // Bytes go to the filter's own byte entry without conversion. It works in place, hence the
    // copy into the output first.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      std::memcpy(dst, src, n);
      done = cs::fast_filter_bytes_stoppable(dst, w, h, nc, s, relay_progress,
                                             &relay, threads);
    } else if constexpr (std::is_same_v<T, float>) {
      bad = first_non_finite(src, n);
      if (bad < 0) {
        std::memcpy(dst, src, n * sizeof(float));
        done = cs::fast_filter_floats_stoppable(
            dst, w, h, nc, s, relay_progress, &relay, threads);
      }
    } else {
      // Integer samples cannot be NaN or infinite, so only doubles are scanned, and that before
      // they are narrowed to float.
      if constexpr (std::is_same_v<T, double>)
        bad = first_non_finite(src, n);
      if (bad < 0) {
        std::vector<float> work(n);
        for (std::size_t i = 0; i < n; ++i)
          work[i] = from_samples(src[i]);
        done = cs::fast_filter_floats_stoppable(
            work.data(), w, h, nc, s, relay_progress, &relay, threads);
        // After a stop the output stays unwritten; it is never returned, because the test of done
        // below throws.
        if (done)
          for (std::size_t i = 0; i < n; ++i)
            dst[i] = to_samples<T>(work[i]);
      }
    }
  }
  // Undoes the interleaving. With width 4 and 3 channels, index 31 is pixel 10, channel 1, which
  // is row 2, column 2. A bad index implies at least one sample, so neither divisor is 0.
  if (bad >= 0) {
    const py::ssize_t pixel = bad / channels;
    throw bad_sample(pixel / width, pixel % width, bad % channels,
                     double(src[bad]));
  }
  // A stored Python error is rethrown as it was, so the caller sees its own exception type.
  // relay_progress sets either error or declined whenever it returns false, so the last throw is
  // left for a stop that did not come from it.
  if (!done) {
    if (relay.error)
      throw std::move(*relay.error);
    if (relay.declined)
      throw Stopped("the progress function returned False; the filter "
                    "stopped and returned nothing");
    throw std::runtime_error("the filter stopped");
  }
  return out;
}

// Picks the instance of filter_as by the array's exact dtype. isinstance does not convert, so
// other types and swapped byte order fall through to the TypeError. The settings are checked
// first, so bad ones are reported before a bad dtype.
py::array filter(const py::array &image, double sigma, double rho, double time,
                 bool link_channels, int threads, const py::object &progress,
                 int steer_channels) {
  const cs::Settings s =
      settings_of(sigma, rho, time, link_channels, steer_channels);
  const py::dtype dt = image.dtype();
  if (py::isinstance<py::array_t<std::uint8_t>>(image))
    return filter_as<std::uint8_t>(image, s, threads, progress);
  if (py::isinstance<py::array_t<std::uint32_t>>(image))
    return filter_as<std::uint32_t>(image, s, threads, progress);
  if (py::isinstance<py::array_t<std::uint16_t>>(image))
    return filter_as<std::uint16_t>(image, s, threads, progress);
  if (py::isinstance<py::array_t<float>>(image))
    return filter_as<float>(image, s, threads, progress);
  if (py::isinstance<py::array_t<double>>(image))
    return filter_as<double>(image, s, threads, progress);
  throw py::type_error("the samples are " +
                       std::string(py::str(py::object(dt))) +
                       "; the compiled module takes uint8, uint16, uint32, "
                       "float32 and float64 in native byte order");
}

// 8-bit samples from any object with the buffer protocol (rows, columns
// and channels in C order, as memoryview.cast('B', shape) gives them), as
// bytes: the filter without numpy, for a Python that has none.
py::bytes filter_buffer(const py::buffer &image, double sigma, double rho,
                        double time, bool link_channels, int threads) {
  const cs::Settings s = settings_of(sigma, rho, time, link_channels);
  // Holds the view on the caller's buffer until the function returns, which keeps in.ptr valid for
  // the copy below.
  const py::buffer_info in = image.request();
  // The dimension count must be tested before shape and strides are indexed.
  if (in.format != "B" || in.itemsize != 1 || in.ndim != 3)
    throw py::type_error("the buffer must hold unsigned bytes (format 'B') "
                         "in 3 dimensions: rows, columns and channels");
  const py::ssize_t height = in.shape[0], width = in.shape[1],
                    channels = in.shape[2];
  // The samples are copied as one run of bytes, so gaps or another order would scramble them. For
  // width 4 and 3 channels the strides must be 12, 3 and 1.
  if (in.strides[2] != 1 || in.strides[1] != channels ||
      in.strides[0] != width * channels)
    throw py::value_error("the buffer must be in C order");
  if (channels < 1)
    throw py::value_error("the image has no channels; 1 or more are allowed");
  if (width > INT32_MAX || height > INT32_MAX)
    throw py::value_error("the image is wider or taller than 2^31 - 1 pixels");
  // The string is both the copy that protects the caller's buffer and the storage the filter works
  // in.
  std::string out(static_cast<const char *>(in.ptr),
                  std::size_t(height * width * channels));
  // There is no progress function here, but the relay is still passed so that Ctrl+C can stop the
  // run. For the same reason only error, not declined, is looked at afterwards.
  Relay relay{py::none(), std::nullopt};
  bool done = true;
  {
    py::gil_scoped_release release;
    done = cs::fast_filter_bytes_stoppable(
        reinterpret_cast<std::uint8_t *>(out.data()), int(width), int(height),
        int(channels), s, relay_progress, &relay, threads);
  }
  if (!done) {
    if (relay.error)
      throw std::move(*relay.error);
    throw std::runtime_error("the filter stopped");
  }
  return py::bytes(out);
}

// One tile of a larger image, from its window's samples (rows, columns,
// channels, C order): exactly the whole image's result there.
template <typename T>
py::array_t<T> tile_as(const py::array &window, const cs::Tile &t,
                       const cs::Settings &s, int threads) {
  const auto in = py::array_t<T, py::array::c_style>::ensure(window);
  if (!in || in.ndim() != 3)
    throw py::value_error("the window must be a 3-D array of rows, columns "
                          "and channels");
  const py::ssize_t channels = in.shape(2);
  // The filter reads the samples by the window's size in t, so an array of another shape would be
  // read at the wrong places.
  if (in.shape(0) != t.window.height || in.shape(1) != t.window.width)
    throw py::value_error(
        "the window is " + std::to_string(in.shape(1)) + " x " +
        std::to_string(in.shape(0)) + " pixels; the tile's is " +
        std::to_string(t.window.width) + " x " +
        std::to_string(t.window.height) + " (the tile and the reach)");
  if (channels < 1)
    throw py::value_error("the image has no channels; 1 or more are allowed");
  const int nc = int(channels);
  // The result has the tile's size, not the window's: the surrounding samples are only read.
  py::array_t<T> out(
      {py::ssize_t(t.tile.height), py::ssize_t(t.tile.width), channels});
  const std::size_t n = std::size_t(in.size());
  const std::size_t m = std::size_t(out.size());
  const T *src = in.data();
  T *dst = out.mutable_data();
  std::int64_t bad = -1;
  {
    py::gil_scoped_release release;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      // Input and output are separate here, so no copy is needed first, unlike in filter_as.
      cs::fast_filter_tile_bytes(src, t, nc, s, dst, nullptr, nullptr, threads);
    } else if constexpr (std::is_same_v<T, float>) {
      bad = first_non_finite(src, n);
      if (bad < 0)
        cs::fast_filter_tile_floats(src, t, nc, s, dst, nullptr, nullptr,
                                    threads);
    } else {
      if constexpr (std::is_same_v<T, double>)
        bad = first_non_finite(src, n);
      if (bad < 0) {
        // Two sizes are in play: work holds the n samples of the window, result the m samples of
        // the tile.
        std::vector<float> work(n), result(m);
        for (std::size_t i = 0; i < n; ++i)
          work[i] = from_samples(src[i]);
        cs::fast_filter_tile_floats(work.data(), t, nc, s, result.data(),
                                    nullptr, nullptr, threads);
        for (std::size_t i = 0; i < m; ++i)
          dst[i] = to_samples<T>(result[i]);
      }
    }
  }
  if (bad >= 0) {
    // The place is given in the whole image, not the window. For a window at x 90, y 40, 20 wide
    // with 3 channels, index 130 is pixel 43, channel 1: row 42, column 93.
    const std::int64_t pixel = bad / nc;
    throw bad_sample(t.window.y + pixel / t.window.width,
                     t.window.x + pixel % t.window.width, bad % nc,
                     double(src[bad]));
  }
  return out;
}

py::array filter_tile(const py::array &window, int x, int y, int width,
                      int height, int image_width, int image_height,
                      double sigma, double rho, double time, bool link_channels,
                      int threads, int steer_channels) {
  const cs::Settings s =
      settings_of(sigma, rho, time, link_channels, steer_channels);
  cs::Tile t;
  t.tile = {x, y, width, height};
  t.image_width = image_width;
  t.image_height = image_height;
  // The window follows from the tile, the image size and the settings, so the caller must have cut
  // its array with the same values; tile_as compares the shapes.
  t.window = cs::tile_window(t.tile, image_width, image_height, s);
  if (py::isinstance<py::array_t<std::uint8_t>>(window))
    return tile_as<std::uint8_t>(window, t, s, threads);
  if (py::isinstance<py::array_t<std::uint32_t>>(window))
    return tile_as<std::uint32_t>(window, t, s, threads);
  if (py::isinstance<py::array_t<std::uint16_t>>(window))
    return tile_as<std::uint16_t>(window, t, s, threads);
  if (py::isinstance<py::array_t<float>>(window))
    return tile_as<float>(window, t, s, threads);
  if (py::isinstance<py::array_t<double>>(window))
    return tile_as<double>(window, t, s, threads);
  throw py::type_error("the samples are " +
                       std::string(py::str(py::object(window.dtype()))) +
                       "; the compiled module takes uint8, uint16, uint32, "
                       "float32 and float64 in native byte order");
}

} // namespace

PYBIND11_MODULE(_coherence_shock, m) {
  m.doc() = "The compiled part of coherence_shock; use the package instead.";
  m.attr("__version__") = SHOCK_VERSION;
  // Without this, Stopped would reach Python as a plain RuntimeError, being derived from
  // std::runtime_error.
  py::register_exception<Stopped>(m, "Stopped");
  // Only steer_channels has a default; the caller must pass the rest, with None for no progress
  // function.
  m.def("filter", &filter, py::arg("image"), py::arg("sigma"), py::arg("rho"),
        py::arg("time"), py::arg("link_channels"), py::arg("threads"),
        py::arg("progress"), py::arg("steer_channels") = 0);
  m.def("filter_tile", &filter_tile, py::arg("window"), py::arg("x"),
        py::arg("y"), py::arg("width"), py::arg("height"),
        py::arg("image_width"), py::arg("image_height"), py::arg("sigma"),
        py::arg("rho"), py::arg("time"), py::arg("link_channels"),
        py::arg("threads"), py::arg("steer_channels") = 0);
  m.def("filter_buffer", &filter_buffer, py::arg("image"), py::arg("sigma"),
        py::arg("rho"), py::arg("time"), py::arg("link_channels"),
        py::arg("threads"));
  // The lambda drops the Settings, a type not registered with Python, so the call returns None or
  // raises ValueError.
  m.def(
      "check_settings",
      [](double sigma, double rho, double time) {
        settings_of(sigma, rho, time, false);
      },
      py::arg("sigma"), py::arg("rho"), py::arg("time"));
  m.def("reach", &shock_reach, py::arg("sigma"), py::arg("rho"),
        py::arg("time"));
  // A function pointer carries no C++ default argument, so Python must pass threads; 0 or less
  // asks for one per core.
  m.def("thread_count", &cs::thread_count, py::arg("threads"));
  // Python reads these tuples by position, so the order of the fields is part of the interface.
  py::list settings, switches;
  for (const ShockSetting &s : shock_settings)
    settings.append(py::make_tuple(s.name, s.label, s.blurb, s.default_value,
                                   s.min, s.max, s.dialog_min, s.dialog_max));
  for (const ShockSwitch &s : shock_switches)
    switches.append(
        py::make_tuple(s.name, s.label, s.blurb, s.default_value != 0));
  // How far from 0 a float sample may lie (filter/settings.h).
  m.attr("MAX_MAGNITUDE") = SHOCK_MAX_MAGNITUDE;
  m.attr("settings") = settings;
  m.attr("switches") = switches;
}
