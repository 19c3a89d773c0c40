// SPDX-License-Identifier: GPL-3.0-or-later
// The operation run by Debian's gegl command on PNG files: its 16-bit output
// equals the core's float path converted by babl to 16 bits.
#include "filter/filter.hpp"
#include "filter/settings.h"
#include "tests/gegl/op_pixels.hpp"
#include "tests/support/files.hpp"

#include <gegl-paramspecs.h>
#include <gegl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

using namespace coherence_shock::detail;

namespace {

std::string gegl_command(const std::string &env, const std::string &args) {
  return "GEGL_PATH='" OP_DIR ":" GEGL_PLUGINS_DIR "' " + env +
         " timeout 300 " + GEGL_COMMAND + " " + args;
}

std::string log_text(const std::string &log) {
  const std::vector<unsigned char> b = read_file(log);
  return std::string(b.begin(), b.end());
}

struct Case {
  const char *name;
  int width, height, channels;
  const char *properties; // as the gegl command takes them
  ShockSettings settings;
  const char *env; // tiling and threads of the run
};

// Several tiles with small tiles and odd thread counts, every channel
// layout, the defaults, and the settings at the ends of their ranges.
const Case cases[] = {
    {"rgb_tiles",
     301,
     203,
     3,
     "sigma=1.5 rho=5 evolution-time=3",
     {1.5, 5, 3},
     "GEGL_TILE_SIZE=32x32 GEGL_THREADS=3"},
    {"rgb_one_tile",
     301,
     203,
     3,
     "sigma=1.5 rho=5 evolution-time=3",
     {1.5, 5, 3},
     "GEGL_THREADS=1"},
    {"rgba", 64, 48, 4, "sigma=0.5 rho=2 evolution-time=4", {0.5, 2, 4}, ""},
    {"grey_defaults", 90, 70, 1, "", {1, 4, 8}, ""},
    {"grey_alpha",
     50,
     61,
     2,
     "sigma=3 rho=0.01 evolution-time=1.25",
     {3, 0.01, 1.25},
     "GEGL_TILE_SIZE=16x16"},
    {"time_zero", 40, 30, 3, "evolution-time=0", {1, 4, 0}, ""},
    {"rgb_linked",
     64,
     48,
     3,
     "evolution-time=3 link-channels=true",
     {1, 4, 3, true},
     "GEGL_THREADS=2"},
};

// Cases are named by their name in test listings.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class GeglCommand : public testing::TestWithParam<Case> {
protected:
  void SetUp() override { dir = make_temp_dir("shock-gegl"); }
  void TearDown() override { remove_tree(dir); }
  std::string dir;
};

TEST_P(GeglCommand, EqualsTheCoreFloatPathAtSixteenBits) {
  const Case &c = GetParam();
  const PngData in = test_png(c.width, c.height, c.channels, 7);
  write_png(dir + "/in.png", in);
  const std::string log = dir + "/gegl.log";
  ASSERT_EQ(
      run_command(gegl_command(c.env, "-i " + dir + "/in.png -o " + dir +
                                          "/out.png -- "
                                          "coherence-shock:shock-filter " +
                                          c.properties),
                  log),
      0)
      << log_text(log);

  const PngData out = read_png(dir + "/out.png");
  ASSERT_EQ(out.depth, 16);
  ASSERT_EQ(out.width, c.width);
  ASSERT_EQ(out.height, c.height);
  // The operation keeps the image's channels, and the PNG keeps them.
  ASSERT_EQ(out.channels, c.channels);
  const std::vector<unsigned char> expected =
      expected_samples(in, c.settings, "u16");
  EXPECT_EQ(sample_difference(expected, png_samples(out), 2), "");
  if (c.settings.link_channels) {
    // The switch reached the filter: a colour image comes out otherwise.
    ShockSettings own = c.settings;
    own.link_channels = false;
    EXPECT_NE(expected_samples(in, own, "u16"), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GeglCommand, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.name);
                         });

// gegl --info shows the operation by its name and title, with the three
// settings' descriptions and defaults from the settings table.
TEST(GeglInfo, ListsTheOperationAndItsSettings) {
  const std::string dir = make_temp_dir("shock-gegl-info");
  const std::string log = dir + "/info.log";
  const int status =
      run_command(gegl_command("", "--info coherence-shock:shock-filter"), log);
  const std::string info = log_text(log);
  remove_tree(dir);
  ASSERT_EQ(status, 0) << info;
  for (const char *want :
       {"coherence-shock:shock-filter", "Shock filter", "sigma", "Noise scale",
        "(default: 1.000000)", "rho", "Integration scale",
        "(default: 4.000000)", "evolution-time", "Total evolution time",
        "(default: 8.000000)"})
    EXPECT_NE(info.find(want), std::string::npos) << want << " in\n" << info;
}

// The operation loaded into this process from the build folder.
class InProcess : public testing::Test {
protected:
  static void SetUpTestSuite() {
    g_setenv("GEGL_PATH", OP_DIR ":" GEGL_PLUGINS_DIR, TRUE);
    gegl_init(nullptr, nullptr);
  }
};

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

void record_progress(GeglNode *, gdouble fraction, gpointer data) {
  static_cast<std::vector<double> *>(data)->push_back(fraction);
}

// A request for a small part in the middle, as a display or a tile asks, is
// exactly that part of the whole image's result: the borders are the
// image's, never the request's. The run reports its progress to GEGL.
TEST_F(InProcess, PartOfTheResultIsPartOfTheWholeResult) {
  const int w = 150, h = 90;
  const Image in = [&] {
    const PngData png = test_png(w, h, 4, 11);
    Image f(w, h, 4);
    for (std::size_t i = 0; i < f.size(); ++i)
      f.data.get()[i] = png.bytes[i] / 255.0f;
    return f;
  }();
  Image expected = in.copy();
  shock_filter_image(expected, {2, 6, 2.5}, nullptr, nullptr, 1);

  const Babl *format = babl_format("R'G'B'A float");
  const GeglRectangle extent = {0, 0, w, h};
  GeglBuffer *buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, format, in.data.get(),
                  GEGL_AUTO_ROWSTRIDE);
  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(
      graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
  GeglNode *filter = gegl_node_new_child(
      graph, "operation", "coherence-shock:shock-filter", "sigma", 2.0, "rho",
      6.0, "evolution-time", 2.5, nullptr);
  gegl_node_link(source, filter);
  std::vector<double> progress;
  g_signal_connect(filter, "progress", G_CALLBACK(record_progress), &progress);

  const GeglRectangle part = {61, 37, 23, 11};
  std::vector<float> got(std::size_t(part.width) * part.height * 4);
  gegl_node_blit(filter, 1.0, &part, format, got.data(), GEGL_AUTO_ROWSTRIDE,
                 GEGL_BLIT_DEFAULT);
  long differ = 0;
  for (int y = 0; y < part.height; ++y)
    for (int x = 0; x < part.width; ++x)
      for (int k = 0; k < 4; ++k)
        differ += got[(std::size_t(y) * part.width + x) * 4 + k] !=
                  expected(part.x + x, part.y + y, k);
  EXPECT_EQ(differ, 0);
  // Time 2.5 runs five steps: 0, 0.2, ... 0.8 as each starts, then 1.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  for (double f : {0.0, 0.2, 0.4, 0.6, 0.8})
    EXPECT_NE(std::find(progress.begin(), progress.end(), f), progress.end())
        << f;

  g_object_unref(graph);
  g_object_unref(buffer);
}

// How many runs of the filter a record of progress shows: each run goes
// from 0 up to 1.
long runs(const std::vector<double> &progress) {
  long n = progress.empty() ? 0 : 1;
  for (std::size_t i = 1; i < progress.size(); ++i)
    n += progress[i] < progress[i - 1];
  return n;
}

// A wide image is filtered in blocks of 1024 pixels, each with the filter's
// reach as its margin. Parts asked for one after another, across a block's
// edge, at the edges of a block in the middle, at the edge of the blocks
// already filtered and across it, are exactly those parts of the whole
// image's result. Each block is filtered by a run of its own; a part inside
// the blocks already filtered needs no run (GEGL's cache serves it), a part
// across one block already filtered and one not needs one run, and the
// whole image then needs one more, for its last block.
TEST_F(InProcess, BlocksAreExactlyPartsOfTheWholeResult) {
  const int w = 5000, h = 120;
  const ShockSettings settings = {1, 2, 2};
  const Image in = [&] {
    const PngData png = test_png(w, h, 4, 13);
    Image f(w, h, 4);
    for (std::size_t i = 0; i < f.size(); ++i)
      f.data.get()[i] = png.bytes[i] / 255.0f;
    return f;
  }();
  Image expected = in.copy();
  shock_filter_image(expected, settings, nullptr, nullptr, 2);

  const Babl *format = babl_format("R'G'B'A float");
  const GeglRectangle extent = {0, 0, w, h};
  GeglBuffer *buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, format, in.data.get(),
                  GEGL_AUTO_ROWSTRIDE);
  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(
      graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
  GeglNode *filter =
      gegl_node_new_child(graph, "operation", "coherence-shock:shock-filter",
                          "sigma", settings.sigma, "rho", settings.rho,
                          "evolution-time", settings.time, nullptr);
  gegl_node_link(source, filter);
  std::vector<double> progress;
  g_signal_connect(filter, "progress", G_CALLBACK(record_progress), &progress);

  const struct {
    const char *what;
    GeglRectangle part;
    long runs; // after this part
  } parts[] = {{"across the first two blocks' edge", {1000, 7, 60, 50}, 2},
               {"the fourth block", {3072, 0, 1024, 120}, 3},
               {"the second block's far edge", {1990, 0, 58, 120}, 3},
               {"across the second and third blocks", {2000, 0, 100, 120}, 4},
               {"the whole image", extent, 5}};
  for (const auto &p : parts) {
    std::vector<float> got(std::size_t(p.part.width) * p.part.height * 4);
    gegl_node_blit(filter, 1.0, &p.part, format, got.data(),
                   GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
    long differ = 0;
    for (int y = 0; y < p.part.height; ++y)
      for (int x = 0; x < p.part.width; ++x)
        for (int k = 0; k < 4; ++k)
          differ += got[(std::size_t(y) * p.part.width + x) * 4 + k] !=
                    expected(p.part.x + x, p.part.y + y, k);
    EXPECT_EQ(differ, 0) << p.what;
    EXPECT_EQ(runs(progress), p.runs) << p.what;
  }

  g_object_unref(graph);
  g_object_unref(buffer);
}

// A sample that is not finite keeps its value and its pixel, and moves its
// neighbours as a 0 (NaN, minus infinity) or a 1 (plus infinity) would.
TEST_F(InProcess, NonFiniteSamplesStayInTheirPixels) {
  const int w = 40, h = 30;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Image in = [&] {
    const PngData png = test_png(w, h, 4, 12);
    Image f(w, h, 4);
    for (std::size_t i = 0; i < f.size(); ++i)
      f.data.get()[i] = png.bytes[i] / 255.0f;
    return f;
  }();
  Image broken = in.copy(), expected = in.copy();
  broken(10, 10, 0) = nan;
  broken(25, 20, 1) = inf;
  broken(3, 27, 2) = -inf;
  expected(10, 10, 0) = 0.0f;
  expected(25, 20, 1) = 1.0f;
  expected(3, 27, 2) = 0.0f;
  shock_filter_image(expected, {1, 4, 2}, nullptr, nullptr, 1);
  expected(10, 10, 0) = nan;
  expected(25, 20, 1) = inf;
  expected(3, 27, 2) = -inf;

  const Babl *format = babl_format("R'G'B'A float");
  const GeglRectangle extent = {0, 0, w, h};
  GeglBuffer *buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, format, broken.data.get(),
                  GEGL_AUTO_ROWSTRIDE);
  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(
      graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
  GeglNode *filter =
      gegl_node_new_child(graph, "operation", "coherence-shock:shock-filter",
                          "evolution-time", 2.0, nullptr);
  gegl_node_link(source, filter);
  std::vector<float> got(expected.size());
  gegl_node_blit(filter, 1.0, &extent, format, got.data(), GEGL_AUTO_ROWSTRIDE,
                 GEGL_BLIT_DEFAULT);
  long differ = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const float e = expected.data.get()[i];
    differ += std::isnan(e) ? !std::isnan(got[i]) : got[i] != e;
  }
  EXPECT_EQ(differ, 0);
  g_object_unref(graph);
  g_object_unref(buffer);
}

// The buffer's whole extent rendered through the operation at a scale.
std::vector<float> render(GeglBuffer *buffer, double scale, double sigma,
                          double rho, double time,
                          std::vector<double> *progress) {
  const GeglRectangle *extent = gegl_buffer_get_extent(buffer);
  const GeglRectangle shown = {0, 0, int(extent->width * scale),
                               int(extent->height * scale)};
  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(
      graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
  GeglNode *filter = gegl_node_new_child(
      graph, "operation", "coherence-shock:shock-filter", "sigma", sigma, "rho",
      rho, "evolution-time", time, nullptr);
  gegl_node_link(source, filter);
  if (progress)
    g_signal_connect(filter, "progress", G_CALLBACK(record_progress), progress);
  std::vector<float> out(std::size_t(shown.width) * shown.height * 4);
  gegl_node_blit(filter, scale, &shown, babl_format("R'G'B'A float"),
                 out.data(), GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
  g_object_unref(graph);
  return out;
}

GeglBuffer *test_buffer(int w, int h) {
  const PngData png = test_png(w, h, 4, 12);
  std::vector<float> f(png.bytes.size());
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = png.bytes[i] / 255.0f;
  const Babl *format = babl_format("R'G'B'A float");
  const GeglRectangle extent = {0, 0, w, h};
  GeglBuffer *buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, format, f.data(), GEGL_AUTO_ROWSTRIDE);
  return buffer;
}

// Zoomed out (a mipmap level above 0, as GIMP's canvas renders below 100 %)
// the operation filters the image at the scale shown, with sigma, rho and
// time scaled alike: level 1 is the half-size image filtered at half the
// settings. Sigma and rho stay within the settings' range.
TEST_F(InProcess, ZoomedOutRendersFilterTheImageAtThatScale) {
  const int w = 150, h = 90;
  GeglBuffer *buffer = test_buffer(w, h);
  gboolean mipmaps = FALSE;
  g_object_get(gegl_config(), "mipmap-rendering", &mipmaps, nullptr);
  g_object_set(gegl_config(), "mipmap-rendering", TRUE, nullptr);

  const struct {
    double sigma, rho, time, half_sigma, half_rho, half_time;
  } cases[] = {{2, 6, 2.5, 1, 3, 1.25}, {0.01, 0.015, 3, 0.01, 0.01, 1.5}};
  for (const auto &c : cases) {
    Image half(w / 2, h / 2, 4);
    const GeglRectangle shown = {0, 0, w / 2, h / 2};
    gegl_buffer_get(buffer, &shown, 0.5, babl_format("R'G'B'A float"),
                    half.data.get(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    shock_filter_image(half, {c.half_sigma, c.half_rho, c.half_time}, nullptr,
                       nullptr, 1);
    const std::vector<float> got =
        render(buffer, 0.5, c.sigma, c.rho, c.time, nullptr);
    ASSERT_EQ(got.size(), half.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), half.data.get()))
        << "sigma " << c.sigma;
  }

  g_object_set(gegl_config(), "mipmap-rendering", mipmaps, nullptr);
  g_object_unref(buffer);
}

// Time 0 hands the input on untouched, without running the filter (which
// would report its progress).
TEST_F(InProcess, TimeZeroPassesTheInputThroughWithoutWork) {
  const int w = 40, h = 30;
  GeglBuffer *buffer = test_buffer(w, h);
  std::vector<float> in(std::size_t(w) * h * 4);
  gegl_buffer_get(buffer, nullptr, 1.0, babl_format("R'G'B'A float"), in.data(),
                  GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  std::vector<double> progress;
  EXPECT_EQ(render(buffer, 1.0, 1, 4, 0, &progress), in);
  EXPECT_TRUE(progress.empty());
  g_object_unref(buffer);
}

} // namespace
