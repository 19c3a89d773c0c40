// SPDX-License-Identifier: GPL-3.0-or-later
// The GIMP 3 plug-in on float layers that hold a sample the filter cannot
// take (NaN, an infinity, a finite sample beyond the magnitude limit),
// called through the PDB in the real GIMP 3: the call succeeds, the sample
// keeps its value and its pixel, and every other sample is the core's float
// result with a stand-in there (0 below, 1 above), so nothing spreads.
#include "filter/coherence_shock.hpp"
#include "filter/settings.h"
#include "tests/gimp/gimp_session.hpp"
#include "tests/gimp3/gimp3_session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const float kInf = std::numeric_limits<float>::infinity();

struct Row {
  const char *name;
  const char *base;   // Gimp.ImageBaseType
  const char *kind;   // Gimp.ImageType
  const char *format; // the layer's own format in a non-linear float image
  int w, h, nc;
  float value, stand_in;
};

// The audit's cases: one infinity in a 100 x 100 RGB layer, and one +inf or
// one 1e30 in an 8 x 8 one; the others and a grey layer with alpha beside.
const Row kRows[] = {
    {"rgb-inf-100", "RGB", "RGB_IMAGE", "R'G'B' float", 100, 100, 3, kInf, 1},
    {"rgb-inf", "RGB", "RGB_IMAGE", "R'G'B' float", 8, 8, 3, kInf, 1},
    {"rgb-1e30", "RGB", "RGB_IMAGE", "R'G'B' float", 8, 8, 3, 1e30f, 1},
    {"rgb-minus-1e30", "RGB", "RGB_IMAGE", "R'G'B' float", 8, 8, 3, -1e30f, 0},
    {"rgb-minus-inf", "RGB", "RGB_IMAGE", "R'G'B' float", 8, 8, 3, -kInf, 0},
    {"rgba-nan", "RGB", "RGBA_IMAGE", "R'G'B'A float", 8, 8, 4,
     std::numeric_limits<float>::quiet_NaN(), 0},
    {"graya-1e30", "GRAY", "GRAYA_IMAGE", "Y'A float", 8, 8, 2, 1e30f, 1},
};

// The planted sample: the middle pixel's first channel.
std::size_t planted(const Row &r) {
  return (std::size_t(r.h / 2) * r.w + r.w / 2) * r.nc;
}

std::vector<float> input(const Row &r) {
  const Image img = random_image(r.w, r.h, r.nc, 7);
  std::vector<float> s(img.data.get(), img.data.get() + img.size());
  s[planted(r)] = r.value;
  return s;
}

std::vector<float> expected(const Row &r) {
  std::vector<float> s = input(r);
  s[planted(r)] = r.stand_in;
  coherence_shock::plain_filter_floats_in_place(s.data(), r.w, r.h, r.nc,
                                                coherence_shock::Settings());
  s[planted(r)] = r.value;
  return s;
}

std::vector<unsigned char> bytes_of(const std::vector<float> &s) {
  std::vector<unsigned char> b(s.size() * sizeof(float));
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

std::string python_string(const std::string &s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return q + "'";
}

} // namespace

TEST(Gimp3Samples, FloatLayersKeepSamplesTheFilterCannotTakeInTheirPixels) {
  Gimp3Session session(PLUGIN_PATH);
  const std::string dir = session.dir();
  std::string py = R"PY(
from gi.repository import Gimp, Gegl, Gio

def case(name, w, h, base, kind, fmt):
    img = Gimp.Image.new_with_precision(w, h, base,
                                        Gimp.Precision.FLOAT_NON_LINEAR)
    layer = Gimp.Layer.new(img, "a", w, h, kind, 100, Gimp.LayerMode.NORMAL)
    img.insert_layer(layer, None, 0)
    buf = layer.get_buffer()
    with open(DIR + "/" + name + ".in", "rb") as f:
        buf.set(Gegl.Rectangle.new(0, 0, w, h), fmt, f.read())
    buf.flush()
    buf = None
    proc = Gimp.get_pdb().lookup_procedure("plug-in-coherence-shock")
    cfg = proc.create_config()
    cfg.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
    cfg.set_property("image", img)
    cfg.set_core_object_array("drawables", [layer])
    status = proc.run(cfg).index(0).value_nick
    buf = layer.get_buffer()
    out = buf.get(Gegl.Rectangle.new(0, 0, w, h), 1.0, fmt,
                  Gegl.AbyssPolicy.NONE)
    with open(DIR + "/" + name + ".out", "wb") as f:
        f.write(bytes(out))
    print("CASE %s: %s" % (name, status), flush=True)
    img.delete()

)PY";
  py = "DIR = " + python_string(dir) + "\n" + py;
  for (const Row &r : kRows) {
    write_file(dir + "/" + r.name + ".in", bytes_of(input(r)));
    py += "case(" + python_string(r.name) + ", " + std::to_string(r.w) + ", " +
          std::to_string(r.h) + ", Gimp.ImageBaseType." + r.base +
          ", Gimp.ImageType." + r.kind + ", " + python_string(r.format) + ")\n";
  }
  write_file(dir + "/samples.py",
             std::vector<unsigned char>(py.begin(), py.end()));
  const int rc = session.run("python-fu-eval",
                             "exec(open(" + scheme_string(dir + "/samples.py") +
                                 ").read())");
  ASSERT_EQ(rc, 0) << session.log();

  for (const Row &r : kRows) {
    SCOPED_TRACE(r.name);
    EXPECT_NE(session.out().find(std::string("CASE ") + r.name + ": success"),
              std::string::npos)
        << session.log();
    const std::vector<unsigned char> got =
        read_file(dir + "/" + r.name + ".out");
    const std::vector<float> want = expected(r);
    ASSERT_EQ(got.size(), want.size() * sizeof(float));
    std::vector<float> out(want.size());
    std::memcpy(out.data(), got.data(), got.size());
    long differ = 0, not_ok = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      differ += std::isnan(want[i]) ? !std::isnan(out[i]) : out[i] != want[i];
      not_ok += !shock_sample_ok(out[i]);
    }
    EXPECT_EQ(differ, 0);
    // Only the planted sample is beyond what the filter takes.
    EXPECT_EQ(not_ok, shock_sample_ok(r.value) ? 0 : 1);
  }
}
