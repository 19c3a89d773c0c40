// SPDX-License-Identifier: GPL-3.0-or-later
// The operation run by Debian's gegl command on PNG files: its 16-bit output
// equals the core's float path converted by babl to 16 bits.
#include "tests/gegl/op_pixels.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

} // namespace
