// SPDX-License-Identifier: GPL-3.0-or-later
// The operation loaded into this process from the build folder: its
// properties, and its pixels against the core's on requests as GEGL and
// GIMP's canvas make them (parts, blocks, zoomed out).
#include "filter/filter.hpp"
#include "filter/settings.h"
#include "tests/gegl/op_pixels.hpp"
#include "tests/support/files.hpp"

#include <dlfcn.h>
#include <gegl-paramspecs.h>
#include <gegl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace coherence_shock::detail;

namespace {

// GEGL loads every module on its path and unloads each between uses; what
// the libraries they bring hold from their globals then looks leaked to
// the sanitizer, among which a leak of ours would be lost. The tests load
// only this operation and GEGL's common operations (for
// gegl:buffer-source), from a folder of links to them.
class InProcess : public testing::Test {
protected:
  static void SetUpTestSuite() {
    modules = make_temp_dir("shock-gegl-modules");
    for (const char *module : {OP_MODULE, GEGL_PLUGINS_DIR "/gegl-common.so"}) {
      const std::string name = std::strrchr(module, '/');
      ASSERT_EQ(symlink(module, (modules + name).c_str()), 0) << module;
    }
    // The GNU OpenMP library that the common operations bring stays.
    dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);
    g_setenv("GEGL_PATH", modules.c_str(), TRUE);
    gegl_init(nullptr, nullptr);
  }
  static void TearDownTestSuite() { remove_tree(modules); }
  static std::string modules;
};
std::string InProcess::modules;

// An 8-bit test image's samples as perceptual RGBA floats.
Image test_image(int w, int h, std::uint32_t seed) {
  const PngData png = test_png(w, h, 4, seed);
  Image f(w, h, 4);
  for (std::size_t i = 0; i < f.size(); ++i)
    f.data.get()[i] = png.bytes[i] / 255.0f;
  return f;
}

const Babl *rgba_float() { return babl_format("R'G'B'A float"); }

GeglBuffer *float_buffer(const Image &image) {
  const GeglRectangle extent = {0, 0, image.width, image.height};
  GeglBuffer *buffer = gegl_buffer_new(&extent, rgba_float());
  gegl_buffer_set(buffer, &extent, 0, rgba_float(), image.data.get(),
                  GEGL_AUTO_ROWSTRIDE);
  return buffer;
}

void record_progress(GeglNode *, gdouble fraction, gpointer data) {
  static_cast<std::vector<double> *>(data)->push_back(fraction);
}

// A buffer source and the operation with the given settings after it; the
// operation's progress goes to progress.
struct OpGraph {
  OpGraph(GeglBuffer *buffer, const ShockSettings &s) {
    graph = gegl_node_new();
    GeglNode *source = gegl_node_new_child(
        graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
    filter =
        gegl_node_new_child(graph, "operation", "coherence-shock:shock-filter",
                            "sigma", s.sigma, "rho", s.rho, "evolution-time",
                            s.time, "link-channels", s.link_channels, nullptr);
    gegl_node_link(source, filter);
    g_signal_connect(filter, "progress", G_CALLBACK(record_progress),
                     &progress);
  }
  ~OpGraph() { g_object_unref(graph); }
  OpGraph(const OpGraph &) = delete;
  OpGraph &operator=(const OpGraph &) = delete;

  // The operation's output in the rectangle (in the coordinates of the
  // scale), as perceptual RGBA floats.
  std::vector<float> blit(const GeglRectangle &r, double scale = 1.0) {
    std::vector<float> out(std::size_t(r.width) * r.height * 4);
    gegl_node_blit(filter, scale, &r, rgba_float(), out.data(),
                   GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
    return out;
  }

  GeglNode *graph, *filter;
  std::vector<double> progress;
};

// How many samples of a part differ from that part of the whole result.
long differences(const std::vector<float> &got, const GeglRectangle &part,
                 const Image &whole) {
  long differ = 0;
  for (int y = 0; y < part.height; ++y)
    for (int x = 0; x < part.width; ++x)
      for (int k = 0; k < 4; ++k)
        differ += got[(std::size_t(y) * part.width + x) * 4 + k] !=
                  whole(part.x + x, part.y + y, k);
  return differ;
}

// How many runs of the filter a record of progress shows: each run goes
// from 0 up to 1.
long runs(const std::vector<double> &progress) {
  long n = progress.empty() ? 0 : 1;
  for (std::size_t i = 1; i < progress.size(); ++i)
    n += progress[i] < progress[i - 1];
  return n;
}

TEST_F(InProcess, PropertiesComeFromTheSettingsTable) {
  ASSERT_TRUE(gegl_has_operation("coherence-shock:shock-filter"));
  EXPECT_STREQ(gegl_operation_get_key("coherence-shock:shock-filter", "title"),
               "Shock filter");
  // GIMP 3 lists it in Filters > Enhance.
  EXPECT_STREQ(
      gegl_operation_get_key("coherence-shock:shock-filter", "gimp:menu-path"),
      "<Image>/Filters/Enhance");
  EXPECT_STREQ(
      gegl_operation_get_key("coherence-shock:shock-filter", "gimp:menu-label"),
      "Shock filter...");
  // time goes by evolution-time: GIMP's filter settings have a "time".
  const struct {
    ShockSettingId id;
    const char *property, *label;
  } props[] = {{SHOCK_SIGMA, "sigma", "Sigma"},
               {SHOCK_RHO, "rho", "Rho"},
               {SHOCK_TIME, "evolution-time", "Time"}};
  for (const auto &p : props) {
    const ShockSetting &s = shock_settings[p.id];
    GParamSpec *spec = gegl_operation_find_property(
        "coherence-shock:shock-filter", p.property);
    ASSERT_NE(spec, nullptr) << p.property;
    ASSERT_TRUE(GEGL_IS_PARAM_SPEC_DOUBLE(spec)) << p.property;
    const GParamSpecDouble *value = G_PARAM_SPEC_DOUBLE(spec);
    const GeglParamSpecDouble *ui = GEGL_PARAM_SPEC_DOUBLE(spec);
    EXPECT_STREQ(g_param_spec_get_nick(spec), p.label);
    EXPECT_STREQ(g_param_spec_get_blurb(spec), s.blurb);
    EXPECT_EQ(value->default_value, s.default_value) << s.name;
    EXPECT_EQ(value->minimum, s.min) << s.name;
    EXPECT_EQ(value->maximum, s.max) << s.name;
    EXPECT_EQ(ui->ui_minimum, s.dialog_min) << s.name;
    EXPECT_EQ(ui->ui_maximum, s.dialog_max) << s.name;
  }
  const ShockSwitch &link = shock_switches[SHOCK_LINK_CHANNELS];
  GParamSpec *spec =
      gegl_operation_find_property("coherence-shock:shock-filter", link.name);
  ASSERT_NE(spec, nullptr) << link.name;
  ASSERT_TRUE(G_IS_PARAM_SPEC_BOOLEAN(spec));
  EXPECT_STREQ(g_param_spec_get_nick(spec), link.label);
  EXPECT_STREQ(g_param_spec_get_blurb(spec), link.blurb);
  EXPECT_EQ(G_PARAM_SPEC_BOOLEAN(spec)->default_value, link.default_value);
}

// A request for a small part in the middle, as a display or a tile asks, is
// exactly that part of the whole image's result: the borders are the
// image's, never the request's. The run reports its progress to GEGL.
TEST_F(InProcess, PartOfTheResultIsPartOfTheWholeResult) {
  const ShockSettings settings = {2, 6, 2.5};
  const Image in = test_image(150, 90, 11);
  Image expected = in.copy();
  shock_filter_image(expected, settings, nullptr, nullptr, 1);

  GeglBuffer *buffer = float_buffer(in);
  {
    OpGraph op(buffer, settings);
    const GeglRectangle part = {61, 37, 23, 11};
    EXPECT_EQ(differences(op.blit(part), part, expected), 0);
    // Time 2.5 runs five steps: 0, 0.2, ... 0.8 as each starts, then 1.
    ASSERT_FALSE(op.progress.empty());
    EXPECT_EQ(op.progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(op.progress.begin(), op.progress.end()));
    for (double f : {0.0, 0.2, 0.4, 0.6, 0.8})
      EXPECT_NE(std::find(op.progress.begin(), op.progress.end(), f),
                op.progress.end())
          << f;
  }
  g_object_unref(buffer);
}

// A wide image is filtered in blocks of about 1024 pixels, each with the
// filter's reach as its margin, on a grid that starts where the first
// request does (a display's view). Parts asked for one after another, at
// the grid's start, across a block's edge, at the image's edge and the
// whole image, are exactly those parts of the whole image's result. A part
// inside the blocks already filtered needs no run (GEGL's cache serves it);
// a part across one block already filtered and one not needs one run; the
// whole image then filters the blocks still missing, each run of
// neighbours with one margin.
TEST_F(InProcess, BlocksAreExactlyPartsOfTheWholeResult) {
  const int w = 5000, h = 120;
  const ShockSettings settings = {1, 2, 2};
  const Image in = test_image(w, h, 13);
  Image expected = in.copy();
  shock_filter_image(expected, settings, nullptr, nullptr, 2);

  GeglBuffer *buffer = float_buffer(in);
  {
    OpGraph op(buffer, settings);
    // Blocks: 0-999, 1000-2023, 2024-3047, 3048-4071, 4072-4999.
    const struct {
      const char *what;
      GeglRectangle part;
      long runs; // after this part
    } parts[] = {
        {"the first part, where the grid starts", {1000, 7, 60, 50}, 1},
        {"the far edge of its block", {1990, 0, 34, 120}, 1},
        {"across its edge and the next block", {2000, 0, 100, 120}, 2},
        {"the block at the image's edge", {4500, 0, 500, 120}, 3},
        {"the whole image", {0, 0, w, h}, 5}};
    for (const auto &p : parts) {
      EXPECT_EQ(differences(op.blit(p.part), p.part, expected), 0) << p.what;
      EXPECT_EQ(runs(op.progress), p.runs) << p.what;
    }
  }
  g_object_unref(buffer);
}

// GIMP's canvas asks for the view first, then for the whole image in
// chunks row by row from the top left. Neither side divides by the block.
// Zoomed out, the view is the whole image and starts at its corner: its
// first block, then the rest of the first row and then the rows below are
// one run each, with one margin. A view inside the image is one block, and
// each block of the sweep the view does not show is a run of its own
// (eight blocks in all). Every chunk is exactly that part of the whole
// result.
TEST_F(InProcess, ACanvasSweepIsExactlyTheWholeResult) {
  const int w = 2100, h = 2600;
  const ShockSettings settings = {1, 2, 2};
  const Image in = test_image(w, h, 14);
  Image expected = in.copy();
  shock_filter_image(expected, settings, nullptr, nullptr, 2);

  GeglBuffer *buffer = float_buffer(in);
  const struct {
    const char *what;
    GeglRectangle view;
    long runs; // after the sweep
  } cases[] = {{"zoomed out", {0, 0, 128, 128}, 3},
               {"a view inside the image", {1100, 1300, 128, 128}, 8}};
  for (const auto &c : cases) {
    OpGraph op(buffer, settings);
    EXPECT_EQ(differences(op.blit(c.view), c.view, expected), 0) << c.what;
    EXPECT_EQ(runs(op.progress), 1) << c.what;
    long differ = 0;
    for (int y = 0; y < h; y += 128)
      for (int x = 0; x < w; x += 256) {
        const GeglRectangle chunk = {x, y, std::min(256, w - x),
                                     std::min(128, h - y)};
        differ += differences(op.blit(chunk), chunk, expected);
      }
    EXPECT_EQ(differ, 0) << c.what;
    EXPECT_EQ(runs(op.progress), c.runs) << c.what;
  }
  g_object_unref(buffer);
}

// How many pixels the loaded operation has filtered so far, by the
// counter it keeps for the tests.
std::int64_t pixels_filtered() {
  static std::int64_t (*counter)() = nullptr;
  if (!counter) {
    EXPECT_TRUE(gegl_has_operation("coherence-shock:shock-filter"));
    // The module GEGL loaded, through the link to it.
    void *handle = dlopen(OP_MODULE, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (!handle)
      return -1;
    counter = reinterpret_cast<std::int64_t (*)()>(
        dlsym(handle, "coherence_shock_pixels_filtered"));
    EXPECT_NE(counter, nullptr) << dlerror();
    if (!counter)
      return -1;
  }
  return counter();
}

// A small view of a huge layer costs what it shows, whatever the layer's
// size: the request grown by the filter's reach, in the blocks it touches,
// never a run along the layer's rows. The layer is sparse (one colour and
// a 32 x 32 patch: 40 000 x 40 000 RGBA floats would be 25 GB), the
// settings the defaults, and each view is asked for in GIMP's 128 x 128
// chunks. A view at 100 % at the layer's top left is not a zoomed-out
// sweep there. The view in the middle is exactly the core's result for
// it and its margin.
TEST_F(InProcess, ASmallViewOfAHugeLayerFiltersOnlyWhatItNeeds) {
  const int side = 40000;
  const ShockSettings settings;
  const int reach =
      int(shock_reach(settings.sigma, settings.rho, settings.time));
  const GeglRectangle extent = {0, 0, side, side};
  GeglBuffer *layer = gegl_buffer_new(&extent, rgba_float());
  const float colour[4] = {0.3f, 0.5f, 0.7f, 1.0f};
  gegl_buffer_set_color_from_pixel(layer, &extent, colour, rgba_float());
  const Image patch = test_image(32, 32, 15);
  const GeglRectangle patch_at = {side / 2 + 40, side / 2 + 100, 32, 32};
  gegl_buffer_set(layer, &patch_at, 0, rgba_float(), patch.data.get(),
                  GEGL_AUTO_ROWSTRIDE);

  const struct {
    const char *what;
    GeglRectangle view;
  } cases[] = {{"256 x 256 in the middle", {side / 2, side / 2, 256, 256}},
               {"a 1280 x 800 window at the top left", {0, 0, 1280, 800}}};
  for (const auto &c : cases) {
    OpGraph op(layer, settings);
    const std::int64_t before = pixels_filtered();
    std::vector<float> got(std::size_t(c.view.width) * c.view.height * 4);
    for (int y = 0; y < c.view.height; y += 128)
      for (int x = 0; x < c.view.width; x += 128) {
        const GeglRectangle chunk = {c.view.x + x, c.view.y + y,
                                     std::min(128, c.view.width - x),
                                     std::min(128, c.view.height - y)};
        const std::vector<float> part = op.blit(chunk);
        for (int row = 0; row < chunk.height; ++row)
          std::copy_n(
              part.data() + std::size_t(row) * chunk.width * 4, chunk.width * 4,
              got.data() + (std::size_t(y + row) * c.view.width + x) * 4);
      }
    const std::int64_t filtered = pixels_filtered() - before;

    GeglRectangle needed = {c.view.x - reach, c.view.y - reach,
                            c.view.width + 2 * reach,
                            c.view.height + 2 * reach};
    gegl_rectangle_intersect(&needed, &needed, &extent);
    const std::int64_t least = std::int64_t(needed.width) * needed.height;
    EXPECT_GE(filtered, least) << c.what;
    EXPECT_LE(filtered, 5 * least) << c.what;

    if (c.view.x > 0) {
      Image expected(needed.width, needed.height, 4);
      gegl_buffer_get(layer, &needed, 1.0, rgba_float(), expected.data.get(),
                      GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      shock_filter_image(expected, settings, nullptr, nullptr, 2);
      const GeglRectangle part = {c.view.x - needed.x, c.view.y - needed.y,
                                  c.view.width, c.view.height};
      EXPECT_EQ(differences(got, part, expected), 0) << c.what;
    }
  }
  g_object_unref(layer);
}

// A sample the filter cannot take (NaN, infinite, beyond the magnitude
// limit) keeps its value and its pixel, and moves its neighbours as a 0
// (NaN, below the limit) or a 1 (above) would; a sample at the limit is
// filtered as it is.
TEST_F(InProcess, NonFiniteSamplesStayInTheirPixels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float limit = float(SHOCK_MAX_MAGNITUDE);
  const ShockSettings settings = {1, 4, 2};
  const Image in = test_image(40, 30, 12);
  const struct {
    int x, y, c;
    float value, stand_in;
  } planted[] = {{10, 10, 0, nan, 0},        {25, 20, 1, inf, 1},
                 {3, 27, 2, -inf, 0},        {33, 4, 0, 1e30f, 1},
                 {12, 22, 1, -1e30f, 0},     {18, 8, 2, limit, limit},
                 {36, 25, 2, -limit, -limit}};
  Image broken = in.copy(), expected = in.copy();
  for (const auto &p : planted) {
    broken(p.x, p.y, p.c) = p.value;
    expected(p.x, p.y, p.c) = p.stand_in;
  }
  shock_filter_image(expected, settings, nullptr, nullptr, 1);
  for (const auto &p : planted)
    if (!shock_sample_ok(p.value))
      expected(p.x, p.y, p.c) = p.value;

  GeglBuffer *buffer = float_buffer(broken);
  {
    OpGraph op(buffer, settings);
    const std::vector<float> got = op.blit({0, 0, in.width, in.height});
    long differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const float e = expected.data.get()[i];
      differ += std::isnan(e) ? !std::isnan(got[i]) : got[i] != e;
    }
    EXPECT_EQ(differ, 0);
  }
  g_object_unref(buffer);
}

// Zoomed out (a mipmap level above 0, as GIMP's canvas renders below 100 %)
// the operation filters the image at the scale shown, with sigma, rho and
// time scaled alike: level 1 is the half-size image filtered at half the
// settings. Sigma and rho stay within the settings' range.
TEST_F(InProcess, ZoomedOutRendersFilterTheImageAtThatScale) {
  const int w = 150, h = 90;
  GeglBuffer *buffer = float_buffer(test_image(w, h, 12));
  gboolean mipmaps = FALSE;
  g_object_get(gegl_config(), "mipmap-rendering", &mipmaps, nullptr);
  g_object_set(gegl_config(), "mipmap-rendering", TRUE, nullptr);

  const struct {
    ShockSettings settings, half;
  } cases[] = {{{2, 6, 2.5}, {1, 3, 1.25}},
               {{0.01, 0.015, 3}, {0.01, 0.01, 1.5}}};
  for (const auto &c : cases) {
    Image half(w / 2, h / 2, 4);
    const GeglRectangle shown = {0, 0, w / 2, h / 2};
    gegl_buffer_get(buffer, &shown, 0.5, rgba_float(), half.data.get(),
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    shock_filter_image(half, c.half, nullptr, nullptr, 1);
    OpGraph op(buffer, c.settings);
    const std::vector<float> got = op.blit(shown, 0.5);
    ASSERT_EQ(got.size(), half.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), half.data.get()))
        << "sigma " << c.settings.sigma;
  }

  g_object_set(gegl_config(), "mipmap-rendering", mipmaps, nullptr);
  g_object_unref(buffer);
}

// Time 0 hands the input on untouched, without running the filter (which
// would report its progress).
TEST_F(InProcess, TimeZeroPassesTheInputThroughWithoutWork) {
  const Image in = test_image(40, 30, 12);
  GeglBuffer *buffer = float_buffer(in);
  {
    OpGraph op(buffer, {1, 4, 0});
    const std::vector<float> got = op.blit({0, 0, in.width, in.height});
    EXPECT_TRUE(std::equal(got.begin(), got.end(), in.data.get()));
    EXPECT_TRUE(op.progress.empty());
  }
  g_object_unref(buffer);
}

} // namespace
