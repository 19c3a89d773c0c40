// SPDX-License-Identifier: GPL-3.0-or-later
// The host layer that both GIMP plug-ins share, on GEGL buffers in this
// process: what it writes to the shadow buffer is the core's plain result,
// the preview shows the final pixels, and refused settings write nothing.
#include "plugin/common/shock_host.hpp"
#include "plugin/common/stand_in.h"

#include "filter/coherence_shock.hpp"
#include "filter/settings.h"
#include "tests/support/files.hpp"

#include <gegl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Buffers and babl's conversions need no GEGL operation: GEGL starts with
// an empty module folder. (It unloads modules between uses, and what the
// libraries they bring hold would then look leaked to the sanitizer.)
class HostLayer : public testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::string empty = make_temp_dir("shock-host-modules");
    g_setenv("GEGL_PATH", empty.c_str(), TRUE);
    gegl_init(nullptr, nullptr);
    remove_tree(empty);
  }
};

// The perceptual form of a drawable's channels that the host filters in.
const Babl *perceptual(const Babl *format, const char *type) {
  const bool alpha = babl_format_has_alpha(format);
  const bool rgb = babl_format_get_n_components(format) - alpha >= 3;
  const std::string name =
      std::string(rgb ? "R'G'B'" : "Y'") + (alpha ? "A " : " ") + type;
  return babl_format(name.c_str());
}

// A drawable of the given format holding an 8-bit perceptual pattern with
// edges and flow-like stripes, and some noise.
GeglBuffer *test_drawable(int w, int h, const Babl *format) {
  const int channels = babl_format_get_n_components(format);
  const Babl *u8 = perceptual(format, "u8");
  std::vector<unsigned char> bytes(std::size_t(w) * h * channels);
  unsigned state = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < channels; ++k) {
        state = state * 1103515245u + 12345u;
        const double stripes = std::sin(0.35 * x + 0.2 * y + k);
        const double v = 128 + 90 * stripes + ((state >> 16) % 41) - 20;
        bytes[(std::size_t(y) * w + x) * channels + k] =
            (unsigned char)(v < 0     ? 0
                            : v > 255 ? 255
                                      : v);
      }
  const GeglRectangle extent = {0, 0, w, h};
  GeglBuffer *buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, u8, bytes.data(), GEGL_AUTO_ROWSTRIDE);
  return buffer;
}

// A rectangle of a buffer in the given format.
std::vector<unsigned char> read_rect(GeglBuffer *buffer, const GeglRectangle &r,
                                     const Babl *format) {
  std::vector<unsigned char> out(std::size_t(r.width) * r.height *
                                 babl_format_get_bytes_per_pixel(format));
  gegl_buffer_get(buffer, &r, 1.0, format, out.data(), GEGL_AUTO_ROWSTRIDE,
                  GEGL_ABYSS_NONE);
  return out;
}

// How many bytes differ; -1 for sizes that differ.
long differing(const std::vector<unsigned char> &a,
               const std::vector<unsigned char> &b) {
  if (a.size() != b.size())
    return -1;
  long n = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    n += a[i] != b[i];
  return n;
}

struct Case {
  const char *format;
  bool bytes; // as the shells set it: 8-bit perceptual drawables
};

// Every channel layout at 8 bits, linear 16-bit and perceptual float.
const Case cases[] = {{"Y' u8", true},     {"Y'A u8", true},
                      {"R'G'B' u8", true}, {"R'G'B'A u8", true},
                      {"RGBA u16", false}, {"R'G'B'A float", false},
                      {"Y'A float", false}};

// The rectangle filtered into the shadow buffer is the core's plain result
// on that rectangle alone (bytes for 8-bit drawables; floats otherwise,
// written back at the drawable's precision), on two threads; the shadow
// outside it is left as it was.
TEST_F(HostLayer, FilterWritesThePlainResultOfTheRectOnly) {
  const int w = 90, h = 70;
  const GeglRectangle extent = {0, 0, w, h}, rect = {13, 9, 61, 47};
  const coherence_shock::Settings settings = {1.5, 3, 2.5};
  for (const Case &c : cases) {
    const Babl *format = babl_format(c.format);
    GeglBuffer *buffer = test_drawable(w, h, format);
    GeglBuffer *shadow = gegl_buffer_new(&extent, format);
    GeglBuffer *expected = gegl_buffer_dup(shadow);

    const int channels = babl_format_get_n_components(format);
    if (c.bytes) {
      std::vector<unsigned char> v = read_rect(buffer, rect, format);
      coherence_shock::plain_filter_bytes_in_place(
          v.data(), rect.width, rect.height, channels, settings);
      gegl_buffer_set(expected, &rect, 0, format, v.data(),
                      GEGL_AUTO_ROWSTRIDE);
    } else {
      const Babl *floats = perceptual(format, "float");
      std::vector<unsigned char> v = read_rect(buffer, rect, floats);
      coherence_shock::plain_filter_floats_in_place(
          reinterpret_cast<float *>(v.data()), rect.width, rect.height,
          channels, settings);
      gegl_buffer_set(expected, &rect, 0, floats, v.data(),
                      GEGL_AUTO_ROWSTRIDE);
    }

    std::vector<double> progress;
    static std::vector<double> *record;
    record = &progress;
    const ShockDrawable drawable = {buffer, format, c.bytes};
    std::string error;
    ASSERT_TRUE(shock_host_filter(
        drawable, shadow, rect, settings,
        [](double f) { record->push_back(f); }, 2, error))
        << c.format << ": " << error;
    EXPECT_EQ(differing(read_rect(shadow, extent, format),
                        read_rect(expected, extent, format)),
              0)
        << c.format;
    ASSERT_FALSE(progress.empty()) << c.format;
    EXPECT_EQ(progress.back(), 1.0) << c.format;

    g_object_unref(expected);
    g_object_unref(shadow);
    g_object_unref(buffer);
  }
}

// The preview of an area shows the pixels the final run leaves there: the
// selection's box filtered as a whole inside it, the drawable as it is
// outside it, though the preview filters only the area and the filter's
// reach around it.
TEST_F(HostLayer, PreviewShowsTheFinalPixels) {
  const int w = 200, h = 150;
  const coherence_shock::Settings settings = {1, 2, 1};
  const GeglRectangle selection = {20, 10, 170, 130};
  const GeglRectangle visible = {0, 0, 60, 45};
  // The reach is small enough that the preview filters less than the box.
  ASSERT_LT(visible.width +
                shock_reach(settings.sigma, settings.rho, settings.time),
            selection.x + selection.width);
  for (const Case &c : cases) {
    if (std::string(c.format) == "RGBA u16")
      continue; // its preview is rounded from floats, its result not
    const Babl *format = babl_format(c.format);
    GeglBuffer *buffer = test_drawable(w, h, format);
    GeglBuffer *shadow = gegl_buffer_dup(buffer);
    const ShockDrawable drawable = {buffer, format, c.bytes};
    std::string error;
    ASSERT_TRUE(shock_host_filter(drawable, shadow, selection, settings,
                                  nullptr, 2, error))
        << error;
    std::vector<unsigned char> shown;
    ASSERT_TRUE(shock_host_render_preview(drawable, visible, selection,
                                          settings, 2, shown, error))
        << error;
    EXPECT_EQ(
        differing(shown, read_rect(shadow, visible, perceptual(format, "u8"))),
        0)
        << c.format;
    g_object_unref(shadow);
    g_object_unref(buffer);
  }
}

// Settings out of range are refused with the table's message; nothing is
// written to the shadow buffer and the preview shows the drawable as it is.
TEST_F(HostLayer, RefusedSettingsWriteNothing) {
  const int w = 40, h = 30;
  const GeglRectangle extent = {0, 0, w, h};
  const Babl *format = babl_format("R'G'B' u8");
  GeglBuffer *buffer = test_drawable(w, h, format);
  GeglBuffer *shadow = gegl_buffer_dup(buffer);
  const ShockDrawable drawable = {buffer, format, true};
  const std::vector<unsigned char> before = read_rect(buffer, extent, format);
  const coherence_shock::Settings refused[] = {
      {0, 4, 8}, {1, -1, 8}, {1, 4, 1e9}, {NAN, 4, 8}};
  for (const auto &s : refused) {
    std::string error;
    EXPECT_FALSE(
        shock_host_filter(drawable, shadow, extent, s, nullptr, 2, error));
    EXPECT_EQ(error.rfind("Shock filter: ", 0), 0u) << error;
    EXPECT_EQ(differing(read_rect(shadow, extent, format), before), 0) << error;

    std::vector<unsigned char> shown;
    error.clear();
    EXPECT_FALSE(shock_host_render_preview(drawable, extent, extent, s, 2,
                                           shown, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(differing(shown, before), 0) << error;
  }
  g_object_unref(shadow);
  g_object_unref(buffer);
}

// A sample the filter cannot take (NaN, infinite, beyond the limit) keeps
// its value and its pixel; its neighbours see a stand-in, 0 below and 1
// above. The result is the core's plain result on the stood-in samples
// with the originals put back, so nothing infinite spreads; the preview
// renders it too.
TEST_F(HostLayer, SamplesTheFilterCannotTakeStayInTheirPixels) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float limit = float(SHOCK_MAX_MAGNITUDE);
  const struct {
    float value;
    float stand_in;
  } values[] = {{inf, 1},   {-inf, 0},   {nan, 0},
                {1e30f, 1}, {-1e30f, 0}, {std::nextafter(limit, inf), 1}};
  const int w = 12, h = 10;
  const GeglRectangle extent = {0, 0, w, h};
  const coherence_shock::Settings settings;
  for (const char *name : {"R'G'B' float", "Y'A float", "R'G'B'A float"})
    for (const auto &v : values) {
      const Babl *format = babl_format(name);
      const int nc = babl_format_get_n_components(format);
      GeglBuffer *buffer = test_drawable(w, h, format);
      std::vector<float> in(std::size_t(w) * h * nc);
      gegl_buffer_get(buffer, &extent, 1.0, format, in.data(),
                      GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      // One in the middle, one at a corner in the last channel.
      const std::size_t places[] = {(std::size_t(5) * w + 6) * nc,
                                    std::size_t(w) * h * nc - 1};
      std::vector<float> expected = in;
      for (std::size_t at : places) {
        in[at] = v.value;
        expected[at] = v.stand_in;
      }
      gegl_buffer_set(buffer, &extent, 0, format, in.data(),
                      GEGL_AUTO_ROWSTRIDE);
      coherence_shock::plain_filter_floats_in_place(expected.data(), w, h, nc,
                                                    settings);
      for (std::size_t at : places)
        expected[at] = v.value;

      GeglBuffer *shadow = gegl_buffer_new(&extent, format);
      const ShockDrawable drawable = {buffer, format, false};
      std::string error;
      ASSERT_TRUE(shock_host_filter(drawable, shadow, extent, settings, nullptr,
                                    2, error))
          << name << ", " << v.value << ": " << error;
      std::vector<float> out(expected.size());
      gegl_buffer_get(shadow, &extent, 1.0, format, out.data(),
                      GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * 4), 0)
          << name << ", " << v.value;
      std::vector<unsigned char> shown;
      EXPECT_TRUE(shock_host_render_preview(drawable, extent, extent, settings,
                                            2, shown, error))
          << error;
      g_object_unref(shadow);
      g_object_unref(buffer);
    }
}

// The routine itself: no copy where every sample can be taken; otherwise
// the stand-ins, their count, and every sample back as it was.
TEST(StandIn, StandsInAndRestoresOnlyTheSamplesRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float limit = float(SHOCK_MAX_MAGNITUDE);
  float fine[] = {0.5f, -limit, limit, 0.0f};
  float *originals = reinterpret_cast<float *>(1);
  EXPECT_EQ(shock_stand_in(fine, 4, &originals), 0);
  EXPECT_EQ(originals, nullptr);

  const std::vector<float> in = {0.25f, inf, -1e20f, NAN, 2e15f, -inf, 0.75f};
  std::vector<float> s = in;
  ASSERT_EQ(shock_stand_in(s.data(), s.size(), &originals), 5);
  ASSERT_NE(originals, nullptr);
  EXPECT_EQ(s, (std::vector<float>{0.25f, 1, 0, 0, 1, 0, 0.75f}));
  s[0] = 0.125f; // as the filter might leave it
  shock_restore_stood_in(s.data(), originals, s.size());
  std::vector<float> back = in;
  back[0] = 0.125f;
  EXPECT_EQ(std::memcmp(s.data(), back.data(), s.size() * 4), 0);
  std::free(originals);
}

} // namespace
