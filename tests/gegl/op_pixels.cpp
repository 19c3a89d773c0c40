// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/gegl/op_pixels.hpp"
#include "filter/filter.hpp"

#include <babl/babl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>

using namespace coherence_shock::detail;

// Builds the reference pixels for checking an operation's output: a synthetic image is converted
// to floats, filtered in memory and converted to the wanted sample type. test_png makes the input
// and expected_samples the reference, while png_samples puts a PNG into the same byte layout so
// that sample_difference can compare the two. perceptual_format names the babl formats at both
// ends of the filter.
std::string perceptual_format(int channels, const std::string &type) {
  static const char *const models[] = {"Y'", "Y'A", "R'G'B'", "R'G'B'A"};
  if (channels < 1 || channels > 4)
    throw std::invalid_argument("channels must be 1 to 4");
  return std::string(models[channels - 1]) + " " + type;
}

PngData test_png(int width, int height, int channels, std::uint32_t seed) {
  PngData png;
  png.width = width;
  png.height = height;
  png.channels = channels;
  png.bytes.resize(std::size_t(width) * height * channels);
  std::uint32_t s = seed;
  // Diagonal stripes under noise, so that the filter has edges to follow.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < channels; ++k) {
        // A linear congruential generator that relies on unsigned wrap-around, so a seed repeats
        // its image exactly. The top six bits, s >> 26, run from 0 to 63, which puts v between 60
        // - 32 = 28 and 180 + 31 = 211.
        s = s * 1664525u + 1013904223u;
        const int stripe = ((x + 2 * y + 7 * k) / 9) % 2 ? 180 : 60;
        const int v = stripe + int(s >> 26) - 32;
        png.bytes[(std::size_t(y) * width + x) * channels + k] =
            (unsigned char)std::clamp(v, 0, 255);
      }
  return png;
}

static const Babl *format(const std::string &name) {
  // babl_init has to come before the lookup; it counts its calls, so repeating it for each format
  // only raises the count.
  babl_init();
  return babl_format(name.c_str());
}

std::vector<unsigned char> expected_samples(const PngData &in,
                                            const ShockSettings &settings,
                                            const std::string &type) {
  const long n = long(in.width) * in.height;
  const int nc = in.channels;
  const Babl *work = format(perceptual_format(nc, "float"));

  // In: the file's 8 bits to the operation's floats, as GEGL converts them.
  Image image(in.width, in.height, nc);
  babl_process(babl_fish(format(perceptual_format(nc, "u8")), work),
               in.bytes.data(), image.data.get(), n);

  // The filter works in place: image then holds the result that the second conversion reads.
  shock_filter_image(image, settings, nullptr, nullptr, 0);

  // Out: the floats to the type, as GEGL converts them.
  const Babl *out = format(perceptual_format(nc, type));
  std::vector<unsigned char> samples(std::size_t(n) *
                                     babl_format_get_bytes_per_pixel(out));
  babl_process(babl_fish(work, out), image.data.get(), samples.data(), n);
  return samples;
}

std::vector<unsigned char> png_samples(const PngData &png) {
  if (png.depth == 8)
    return png.bytes;
  // The words keep the machine's own byte order, which is also how babl lays out u16.
  std::vector<unsigned char> bytes(png.words.size() * 2);
  std::memcpy(bytes.data(), png.words.data(), bytes.size());
  return bytes;
}

std::string sample_difference(const std::vector<unsigned char> &expected,
                              const std::vector<unsigned char> &actual,
                              int bytes_per_sample) {
  // Sizes are settled first, because the loop indexes actual with offsets taken from expected.
  if (expected.size() != actual.size())
    return "sizes differ: " + std::to_string(expected.size()) + " and " +
           std::to_string(actual.size()) + " bytes";
  long count = 0, largest = 0, first = -1;
  for (std::size_t i = 0; i < expected.size(); i += bytes_per_sample) {
    long a = 0, b = 0;
    if (bytes_per_sample == 1) {
      a = expected[i];
      b = actual[i];
    } else {
      // Any width but 1 is read as two-byte words, through memcpy because a byte buffer promises
      // no alignment for them.
      unsigned short u, v;
      std::memcpy(&u, &expected[i], 2);
      std::memcpy(&v, &actual[i], 2);
      a = u;
      b = v;
    }
    if (a != b) {
      if (first < 0)
        first = long(i / bytes_per_sample);
      ++count;
      largest = std::max(largest, std::labs(a - b));
    }
  }
  if (count == 0)
    return "";
  return std::to_string(count) + " samples differ, by up to " +
         std::to_string(largest) + ", the first at sample " +
         std::to_string(first);
}

int run_command(const std::string &command, const std::string &log) {
  const int status = std::system((command + " >'" + log + "' 2>&1").c_str());
  // 128 stands for a shell ended by a signal, or for a system call that itself failed with -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
