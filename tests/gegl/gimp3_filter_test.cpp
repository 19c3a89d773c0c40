// SPDX-License-Identifier: GPL-3.0-or-later
// The operation as a non-destructive filter in the real GIMP 3: appended to
// an RGB and a grey layer, kept in an XCF across GIMP sessions, changed
// through its config, and merged. Exports equal the core's float path
// converted by babl to the layer's 8 bits.
#include "filter/settings.h"
#include "tests/gegl/op_pixels.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

const ShockSettings appended = {1.5, 5, 3};
const double changed_sigma = 2.5;

std::string text_of(const std::string &path) {
  const std::vector<unsigned char> b = read_file(path);
  return std::string(b.begin(), b.end());
}

// A double as Python prints it, for the values of the settings table.
std::string python_float(double v) {
  char s[64];
  std::snprintf(s, sizeof s, "%g", v);
  std::string t = s;
  if (t.find_first_of(".e") == std::string::npos)
    t += ".0";
  return t;
}

// One GIMP 3 session running a Python batch script, in a private profile,
// with the operation found through GEGL_PATH.
void run_gimp(const std::string &dir, const std::string &script) {
  std::ofstream(dir + "/script.py")
      << script << "open('" << dir << "/done', 'w').write('done')\n";
  std::remove((dir + "/done").c_str());
  const std::string log = dir + "/gimp.log";
  const int status = run_command(
      "cd '" + dir + "' && HOME='" + dir + "' GIMP3_DIRECTORY='" + dir +
          "/profile' GEGL_PATH='" OP_DIR ":" GEGL_PLUGINS_DIR
          "' timeout -k 5 300 gimp-console-3 -i -n "
          "--batch-interpreter=python-fu-eval "
          "-b \"exec(open('" +
          dir + "/script.py').read())\" --quit",
      log);
  ASSERT_EQ(status, 0) << text_of(log);
  ASSERT_FALSE(read_file(dir + "/done").empty()) << text_of(log);
}

const char *const python_prelude = R"(
import sys
from gi.repository import Gimp, Gio
OP = 'coherence-shock:shock-filter'
def load(path):
    return Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(path))
def save(img, path):
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path(path), None)
def shock(drw, sigma, rho, time):
    f = Gimp.DrawableFilter.new(drw, OP, 'Shock filter')
    cfg = f.get_config()
    cfg.set_property('sigma', sigma)
    cfg.set_property('rho', rho)
    cfg.set_property('evolution-time', time)
    f.update()
    return f
)";

class Gimp3Filter : public testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = make_temp_dir("shock-gimp3-gegl");
    for (const Layer &l : layers)
      write_png(dir + "/" + l.name + ".png", image(l));

    // First session: append to each layer, export, keep as XCF; merge on a
    // fresh copy; and GIMP's view of the operation's settings.
    std::ostringstream first;
    first << python_prelude << "S = (" << appended.sigma << ", " << appended.rho
          << ", " << appended.time << ")\n"
          << R"(
for name in ('rgb', 'grey'):
    img = load(name + '.png')
    drw = img.get_layers()[0]
    drw.append_filter(shock(drw, *S))
    save(img, 'appended-' + name + '.png')
    save(img, name + '.xcf')
    img.delete()
    img = load(name + '.png')
    drw = img.get_layers()[0]
    drw.merge_filter(shock(drw, *S))
    print('filters after merge:', len(drw.get_filters()), file=open('merged-' + name + '.txt', 'w'))
    save(img, 'merged-' + name + '.png')
    img.delete()
img = load('rgb.png')
cfg = Gimp.DrawableFilter.new(img.get_layers()[0], OP, '').get_config()
with open('listing.txt', 'w') as out:
    for name in ('sigma', 'rho', 'evolution-time'):
        p = cfg.find_property(name)
        print(name, p.get_nick(), repr(p.minimum), repr(p.maximum), repr(p.default_value), p.get_blurb(), sep='|', file=out)
img.delete()
)";
    run_gimp(dir, first.str());

    // Second session: the XCF brings its filter back; export it, then change
    // sigma through the filter's config and export again.
    std::ostringstream second;
    second << python_prelude << "CHANGED = " << changed_sigma << "\n"
           << R"(
for name in ('rgb', 'grey'):
    img = load(name + '.xcf')
    drw = img.get_layers()[0]
    with open('reloaded-' + name + '.txt', 'w') as out:
        for f in drw.get_filters():
            cfg = f.get_config()
            print(f.get_operation_name(), repr(cfg.get_property('sigma')), repr(cfg.get_property('rho')), repr(cfg.get_property('evolution-time')), file=out)
    save(img, 'reloaded-' + name + '.png')
    f = drw.get_filters()[0]
    f.get_config().set_property('sigma', CHANGED)
    f.update()
    save(img, 'changed-' + name + '.png')
    img.delete()
)";
    run_gimp(dir, second.str());
  }

  static void TearDownTestSuite() {
    if (!testing::Test::HasFailure())
      remove_tree(dir);
  }

  struct Layer {
    const char *name;
    int channels;
  };
  static constexpr Layer layers[] = {{"rgb", 3}, {"grey", 1}};

  static PngData image(const Layer &l) {
    return test_png(97, 73, l.channels, l.channels == 3 ? 21 : 22);
  }

  // The export's samples against the core's float path at the layer's
  // 8 bits: "" when equal.
  static std::string compare(const std::string &file, const Layer &l,
                             const ShockSettings &s) {
    const PngData out = read_png(dir + "/" + file);
    if (out.depth != 8 || out.channels != l.channels)
      return file + " is not an 8-bit PNG of the layer's channels";
    const std::string d =
        sample_difference(expected_samples(image(l), s, "u8"), out.bytes, 1);
    return d.empty() ? d : file + ": " + d;
  }

  static std::string dir;
};

std::string Gimp3Filter::dir;

TEST_F(Gimp3Filter, AppendedFilterExportsTheCoreFloatPath) {
  for (const Layer &l : layers)
    EXPECT_EQ(compare(std::string("appended-") + l.name + ".png", l, appended),
              "");
}

TEST_F(Gimp3Filter, XcfKeepsTheFilterWithItsSettings) {
  for (const Layer &l : layers) {
    EXPECT_EQ(text_of(dir + "/reloaded-" + l.name + ".txt"),
              "coherence-shock:shock-filter 1.5 5.0 3.0\n")
        << l.name;
    EXPECT_EQ(compare(std::string("reloaded-") + l.name + ".png", l, appended),
              "");
  }
}

TEST_F(Gimp3Filter, ChangingSigmaInTheConfigChangesTheResult) {
  const ShockSettings changed = {changed_sigma, appended.rho, appended.time};
  for (const Layer &l : layers) {
    EXPECT_EQ(compare(std::string("changed-") + l.name + ".png", l, changed),
              "");
    EXPECT_NE(read_file(dir + "/changed-" + l.name + ".png"),
              read_file(dir + "/reloaded-" + l.name + ".png"));
  }
}

TEST_F(Gimp3Filter, MergedEqualsAppended) {
  for (const Layer &l : layers) {
    EXPECT_EQ(text_of(dir + "/merged-" + l.name + ".txt"),
              "filters after merge: 0\n");
    const PngData merged = read_png(dir + "/merged-" + l.name + ".png");
    const PngData kept = read_png(dir + "/appended-" + l.name + ".png");
    EXPECT_EQ(merged.bytes, kept.bytes) << l.name;
  }
}

// GIMP's config for the operation carries the settings table's labels,
// defaults, ranges and descriptions.
TEST_F(Gimp3Filter, GimpListsTheSettingsWithTheirRanges) {
  std::ostringstream want;
  const char *const properties[] = {"sigma", "rho", "evolution-time"};
  const char *const labels[] = {"Sigma", "Rho", "Time"};
  for (int id = 0; id < SHOCK_N_SETTINGS; ++id) {
    const ShockSetting &s = shock_settings[id];
    char line[512];
    std::snprintf(line, sizeof line, "%s|%s|%s|%s|%s|%s\n", properties[id],
                  labels[id], python_float(s.min).c_str(),
                  python_float(s.max).c_str(),
                  python_float(s.default_value).c_str(), s.blurb);
    want << line;
  }
  EXPECT_EQ(text_of(dir + "/listing.txt"), want.str());
}

} // namespace
