// SPDX-License-Identifier: GPL-3.0-or-later
// The GIMP 3 plug-in in the real GIMP 3, headless. One Script-Fu batch
// loads PNG files, calls the procedure with named arguments and exports the
// results, which must hold exactly the core's bytes; one Python batch makes
// the calls that the plug-in refuses and checks that every layer is left as
// it was; each call that GIMP refuses before the plug-in starts ends its own
// batch with exit code 70.
#include "filter/filter.hpp"
#include "filter/settings.h"
#include "tests/gimp/gimp_session.hpp"
#include "tests/gimp3/gimp3_session.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/flow_stripes.hpp"
#include "tests/support/png_io.hpp"
#include "tests/support/sha256.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace coherence_shock::detail;

namespace {

const char *const kScriptFu = "plug-in-script-fu-eval";
const char *const kPython = "python-fu-eval";

struct Settings {
  double sigma, rho, time;
  bool link = false;
};
const Settings kDefaults = {1.0, 4.0, 8.0};

struct Box {
  int x, y, w, h;
};

// A case of the Script-Fu batch: the input PNG, the Scheme that runs with
// img and drw bound, and what the output must be.
struct Case {
  std::string name;
  PngData in;
  std::string action;
  bool filtered; // false: the output must equal the input
  Settings settings;
  Box box; // what the filter covers; w == 0: the whole image
};

PngData png8(int w, int h, int nc, std::vector<unsigned char> bytes) {
  PngData p;
  p.width = w;
  p.height = h;
  p.channels = nc;
  p.bytes = std::move(bytes);
  return p;
}

PngData random_png8(int w, int h, int nc, std::uint32_t seed) {
  return png8(w, h, nc, random_bytes(std::size_t(w) * h * nc, seed));
}

PngData random_png16(int w, int h, int nc, std::uint32_t seed) {
  PngData p = png8(w, h, nc, {});
  p.depth = 16;
  const std::vector<unsigned char> b =
      random_bytes(std::size_t(w) * h * nc * 2, seed);
  for (std::size_t i = 0; i < b.size(); i += 2)
    p.words.push_back((unsigned short)(b[i] << 8 | b[i + 1]));
  return p;
}

std::string call(const std::string &args) {
  return "(plug-in-coherence-shock #:run-mode RUN-NONINTERACTIVE #:image img "
         "#:drawables (vector drw)" +
         args + ")";
}

std::vector<Case> cases() {
  std::vector<Case> c;
  // The pinned digests' images at the defaults, every argument left out:
  // GRAY, GRAYA, RGB and RGBA.
  const char *layouts[] = {"gray", "graya", "rgb", "rgba"};
  for (const FlowStripesDigest &d : kFlowStripesDigests)
    c.push_back({layouts[d.nc - 1],
                 png8(d.w, d.h, d.nc, flow_stripes(d.w, d.h, d.nc)),
                 call(""),
                 true,
                 kDefaults,
                 {0, 0, 0, 0}});
  c.push_back({"named",
               random_png8(50, 40, 3, 11),
               call(" #:sigma 1.5 #:rho 6.0 #:time 4.0"),
               true,
               {1.5, 6, 4},
               {0, 0, 0, 0}});
  c.push_back({"time-only",
               random_png8(30, 20, 1, 12),
               call(" #:time 3.0"),
               true,
               {1, 4, 3},
               {0, 0, 0, 0}});
  c.push_back({"limits",
               random_png8(12, 9, 2, 13),
               call(" #:sigma 0.01 #:rho 0.01 #:time 0.5"),
               true,
               {0.01, 0.01, 0.5},
               {0, 0, 0, 0}});
  c.push_back(
      {"selection",
       random_png8(64, 48, 4, 14),
       "(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 10 5 20 15)" +
           call(" #:time 2.0"),
       true,
       {1, 4, 2},
       {10, 5, 20, 15}});
  c.push_back({"time-zero",
               random_png8(20, 10, 3, 15),
               call(" #:time 0.0"),
               false,
               kDefaults,
               {0, 0, 0, 0}});
  // The layer moved right of a selection that covers only the left half
  // of the canvas: SUCCESS, nothing changed.
  c.push_back(
      {"selection-misses",
       random_png8(20, 10, 3, 16),
       "(gimp-image-resize img 40 10 20 0)"
       "(gimp-image-select-rectangle img CHANNEL-OP-REPLACE 0 0 20 10)" +
           call("") + "(gimp-image-resize img 20 10 -20 0)",
       false,
       kDefaults,
       {0, 0, 0, 0}});
  c.push_back({"last-values-none-stored",
               random_png8(20, 16, 1, 17),
               "(plug-in-coherence-shock #:run-mode RUN-WITH-LAST-VALS "
               "#:image img #:drawables (vector drw))",
               true,
               kDefaults,
               {0, 0, 0, 0}});
  // Linked colours: a colour image with another result than the default's.
  c.push_back({"linked",
               random_png8(40, 30, 4, 19),
               call(" #:time 2.0 #:link-channels TRUE"),
               true,
               {1, 4, 2, true},
               {0, 0, 0, 0}});
  c.push_back({"rgb16",
               random_png16(40, 30, 3, 18),
               call(" #:time 2.0"),
               true,
               {1, 4, 2},
               {0, 0, 0, 0}});
  return c;
}

// The core's result for the case, on the box it covers.
PngData expected(const Case &c) {
  PngData out = c.in;
  if (!c.filtered)
    return out;
  const Box b = c.box.w > 0 ? c.box : Box{0, 0, c.in.width, c.in.height};
  const int nc = c.in.channels;
  Image img(b.w, b.h, nc);
  std::vector<unsigned char> bytes(std::size_t(b.w) * b.h * nc);
  for (int y = 0; y < b.h; ++y)
    for (int i = 0; i < b.w * nc; ++i) {
      const std::size_t at = (std::size_t(b.y + y) * c.in.width + b.x) * nc + i;
      if (c.in.depth == 8)
        bytes[std::size_t(y) * b.w * nc + i] = c.in.bytes[at];
      else
        img.data.get()[std::size_t(y) * b.w * nc + i] =
            c.in.words[at] / 65535.0f;
    }
  testing::internal::CaptureStdout();
  const coherence_shock::Settings s = {c.settings.sigma, c.settings.rho,
                                       c.settings.time, c.settings.link};
  if (c.in.depth == 8)
    coherence_shock::plain_filter_bytes_in_place(bytes.data(), b.w, b.h, nc, s);
  else
    shock_filter_image(img, s, nullptr, nullptr, 1);
  testing::internal::GetCapturedStdout();
  for (int y = 0; y < b.h; ++y)
    for (int i = 0; i < b.w * nc; ++i) {
      const std::size_t at = (std::size_t(b.y + y) * c.in.width + b.x) * nc + i;
      const std::size_t k = std::size_t(y) * b.w * nc + i;
      if (c.in.depth == 8)
        out.bytes[at] = bytes[k];
      else
        out.words[at] = (unsigned short)std::lround(
            std::fmin(std::fmax(img.data.get()[k], 0.0f), 1.0f) * 65535.0f);
    }
  return out;
}

std::unique_ptr<Gimp3Session> session;

class Gimp3Batch : public testing::Test {
protected:
  static void SetUpTestSuite() {
    session = std::make_unique<Gimp3Session>(PLUGIN_PATH);
    const std::string dir = session->dir();
    std::string script =
        "(define (shock-case in out action)"
        "  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE in)))"
        "         (drw (vector-ref (car (gimp-image-get-selected-drawables "
        "img)) 0)))"
        "    (action img drw)"
        "    (file-png-export #:run-mode RUN-NONINTERACTIVE #:image img"
        "      #:file out #:save-transparent TRUE)"
        "    (gimp-image-delete img)))";
    for (const Case &c : cases()) {
      write_png(dir + "/" + c.name + ".png", c.in);
      script += "(shock-case " + scheme_string(dir + "/" + c.name + ".png") +
                " " + scheme_string(dir + "/" + c.name + ".out.png") +
                " (lambda (img drw) " + c.action + "))";
    }
    status = session->run(kScriptFu, script);
  }
  static void TearDownTestSuite() { session.reset(); }

  static int status;
};

int Gimp3Batch::status = -1;

} // namespace

TEST_F(Gimp3Batch, BatchSucceeds) { EXPECT_EQ(status, 0) << session->log(); }

// Exactly the core's bytes for every 8-bit layout, the selection's box
// only, named arguments and the defaults of those left out; 16-bit stays
// 16-bit, filtered in float.
TEST_F(Gimp3Batch, ResultsEqualTheCore) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    PngData out;
    ASSERT_NO_THROW(out = read_png(session->dir() + "/" + c.name + ".out.png"))
        << session->log();
    const PngData want = expected(c);
    ASSERT_EQ(out.channels, want.channels);
    ASSERT_EQ(out.depth, want.depth);
    if (want.depth == 8) {
      if (c.filtered) {
        ASSERT_NE(want.bytes, c.in.bytes) << "the case must change something";
      }
      if (c.settings.link) {
        Case own = c;
        own.settings.link = false;
        ASSERT_NE(want.bytes, expected(own).bytes) << "linking must show";
      }
      EXPECT_TRUE(out.bytes == want.bytes);
    } else {
      // babl and the test may round a sample's last bit differently; an
      // 8-bit path would be off by up to 128.
      int worst = 0;
      for (std::size_t i = 0; i < want.words.size(); ++i)
        worst = std::max(worst, std::abs(int(out.words[i]) - want.words[i]));
      EXPECT_LE(worst, 1);
      EXPECT_NE(out.words, c.in.words);
    }
  }
}

// The bytes are the ones the core's digests pin on every build, which the
// GIMP 2.10 tests check against GIMP 2.10's output: both GIMPs agree.
TEST_F(Gimp3Batch, EightBitBytesMatchThePinnedDigests) {
  const char *layouts[] = {"gray", "graya", "rgb", "rgba"};
  for (const FlowStripesDigest &d : kFlowStripesDigests) {
    PngData out;
    ASSERT_NO_THROW(
        out = read_png(session->dir() + "/" + layouts[d.nc - 1] + ".out.png"));
    EXPECT_EQ(sha256_hex(out.bytes.data(), out.bytes.size()), d.output)
        << layouts[d.nc - 1];
  }
}

// Calls the plug-in refuses itself: a Python batch records the status, the
// message and whether every layer kept its bytes.
TEST_F(Gimp3Batch, RefusedCallsLeaveTheImageAlone) {
  const std::string py = session->dir() + "/refused.py";
  write_file(py, [] {
    const std::string s = R"PY(
from gi.repository import Gimp, Gegl
import hashlib

def layers_digest(img):
    h = hashlib.sha256()
    for d in img.get_layers():
        buf = d.get_buffer()
        h.update(bytes(buf.get(buf.get_extent(), 1.0, None, Gegl.AbyssPolicy.NONE)))
    return h.hexdigest()

def image(base=Gimp.ImageBaseType.RGB, kind=Gimp.ImageType.RGB_IMAGE):
    img = Gimp.Image.new(24, 16, base)
    layer = Gimp.Layer.new(img, "a", 24, 16, kind, 100, Gimp.LayerMode.NORMAL)
    img.insert_layer(layer, None, 0)
    layer.fill(Gimp.FillType.PATTERN)
    return img, layer

def case(name, img, drawables, watched=None, ids=()):
    watched = watched or img
    before = layers_digest(watched)
    proc = Gimp.get_pdb().lookup_procedure("plug-in-coherence-shock")
    cfg = proc.create_config()
    cfg.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
    cfg.set_property("image", img)
    cfg.set_core_object_array("drawables", drawables)
    result = proc.run(cfg)
    status = result.index(0).value_nick
    message = result.index(1) if result.length() > 1 else ""
    for number, word in ids:
        message = message.replace(str(number), word)
    print("CASE %s: %s | %s | %s" % (name, status, message,
          "same" if layers_digest(watched) == before else "CHANGED"), flush=True)

img, a = image()
b = Gimp.Layer.new(img, "b", 24, 16, Gimp.ImageType.RGB_IMAGE, 100, Gimp.LayerMode.NORMAL)
img.insert_layer(b, None, 0)
case("two-drawables", img, [a, b])
case("no-drawable", img, [])

img, a = image()
group = Gimp.GroupLayer.new(img, "group")
img.insert_layer(group, None, 0)
img.reorder_item(a, group, 0)
case("layer-group", img, [group])

img, a = image()
img.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 16, False, False, "")
case("indexed", img, [a])

# A layer of a float image passed with an 8-bit image.
img, a = image()
other = Gimp.Image.new_with_precision(24, 16, Gimp.ImageBaseType.RGB,
                                      Gimp.Precision.FLOAT_NON_LINEAR)
f = Gimp.Layer.new(other, "f", 24, 16, Gimp.ImageType.RGB_IMAGE, 100, Gimp.LayerMode.NORMAL)
other.insert_layer(f, None, 0)
f.fill(Gimp.FillType.PATTERN)
case("other-image", img, [f], other,
     ((other.get_id(), "OWNER"), (img.get_id(), "GIVEN")))
)PY";
    return std::vector<unsigned char>(s.begin(), s.end());
  }());
  const int rc =
      session->run(kPython, "exec(open(" + scheme_string(py) + ").read())");
  EXPECT_EQ(rc, 0) << session->log();

  const std::map<std::string, std::string> want = {
      {"two-drawables",
       "calling-error | Shock filter works on exactly one layer or channel; "
       "2 were given | same"},
      {"no-drawable", "calling-error | Shock filter works on exactly one "
                      "layer or channel; 0 were given | same"},
      {"layer-group", "calling-error | Shock filter works on layers, not on "
                      "layer groups; select a layer inside the group | same"},
      {"indexed", "execution-error | Shock filter works on RGB and grayscale "
                  "layers; convert an indexed image to RGB first (Image > "
                  "Mode > RGB) | same"},
      {"other-image",
       "calling-error | Shock filter: the drawable given belongs to image "
       "OWNER, not to the image given (GIVEN); pass the drawable's own image "
       "| same"},
  };
  for (const auto &w : want) {
    const std::string key = "CASE " + w.first + ": ";
    const std::size_t p = session->out().find(key);
    ASSERT_NE(p, std::string::npos) << w.first << "\n" << session->log();
    const std::size_t e = session->out().find('\n', p);
    EXPECT_EQ(session->out().substr(p + key.size(), e - p - key.size()),
              w.second);
  }
}

// Values outside the script ranges never reach the plug-in: GIMP stops the
// batch (exit 70) with a message naming the value and the range. Two
// drawables, or a drawable id that does not exist, reach it and are refused
// the same way.
TEST_F(Gimp3Batch, OutOfRangeAndTwoDrawablesEndTheBatchWith70) {
  const std::string in = scheme_string(session->dir() + "/rgb.png");
  // Script-Fu names the value and the range, and counts the argument
  // among the named ones.
  auto range = [](ShockSettingId id, double value) {
    const ShockSetting &s = shock_settings[id];
    char text[160];
    std::snprintf(text, sizeof text, "has value %f out of range: %f to %f",
                  value, s.min, s.max);
    return std::string(text);
  };
  const struct {
    std::string args, drawables, message;
  } refused[] = {
      {"#:sigma 100.5", "(vector drw)", range(SHOCK_SIGMA, 100.5)},
      {"#:sigma 0.0", "(vector drw)", range(SHOCK_SIGMA, 0.0)},
      {"#:rho 1000.0", "(vector drw)", range(SHOCK_RHO, 1000.0)},
      {"#:time -1.0", "(vector drw)", range(SHOCK_TIME, -1.0)},
      {"#:time 1000.5", "(vector drw)", range(SHOCK_TIME, 1000.5)},
      {"", "(vector drw drw)",
       "Shock filter works on exactly one layer or channel; 2 were given"},
      // GIMP drops an id that is no drawable, and the plug-in sees none.
      {"", "(vector -1)",
       "Shock filter works on exactly one layer or channel; 0 were given"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.args + " " + r.drawables);
    const int rc = session->run(
        kScriptFu,
        "(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE " + in +
            ")))"
            "       (drw (vector-ref (car (gimp-image-get-selected-drawables "
            "img)) 0)))"
            "  (plug-in-coherence-shock #:run-mode RUN-NONINTERACTIVE "
            "#:image img #:drawables " +
            r.drawables + " " + r.args + "))");
    EXPECT_EQ(rc, 70) << session->log();
    EXPECT_NE(session->log().find(r.message), std::string::npos)
        << session->log();
    EXPECT_EQ(session->out().find("Shocking raw filter"), std::string::npos);
  }
}

namespace {

// The processes whose executable is the file at path.
std::vector<int> processes_running(const std::string &path) {
  std::vector<int> pids;
  char *real = realpath(path.c_str(), nullptr);
  if (!real)
    return pids;
  const std::string want = real;
  free(real);
  DIR *proc = opendir("/proc");
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0)
      continue;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, std::size_t(n)) == want)
      pids.push_back(pid);
  }
  if (proc)
    closedir(proc);
  return pids;
}

// The processor time a process has used, user and system, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return 0;
  // The fields after the command's closing parenthesis: state is the 3rd
  // field of the line, utime and stime the 14th and 15th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14)
      utime = std::atol(field.c_str());
    if (k == 15)
      stime = std::atol(field.c_str());
  }
  return utime + stime;
}

} // namespace

// A run that ends before it finishes (GIMP kills the plug-in when the user
// cancels its progress) leaves the layer as it was: nothing is written
// before the filter is done.
TEST(Gimp3Cancel, KilledRunLeavesTheImageAlone) {
  Gimp3Session session(PLUGIN_PATH);
  const std::string dir = session.dir();
  const PngData in = random_png8(1200, 900, 3, 41);
  write_png(dir + "/in.png", in);
  session.start(kPython, R"PY(
from gi.repository import Gimp, Gio
img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(")PY" +
                             dir + R"PY(/in.png"))
proc = Gimp.get_pdb().lookup_procedure("plug-in-coherence-shock")
cfg = proc.create_config()
cfg.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
cfg.set_property("image", img)
cfg.set_core_object_array("drawables", img.get_selected_drawables())
cfg.set_property("time", 300.0)
print("RUN: %s" % proc.run(cfg).index(0).value_nick, flush=True)
Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path(")PY" +
                             dir + R"PY(/out.png"), None)
)PY");

  // Our own plug-in process (its executable lies in our private profile),
  // killed once it is filtering: when it has used two seconds of processor
  // time, far more than its start takes. Found through /proc rather than its
  // output, which a GIMP may pass on late. Looked for as long as GIMP runs
  // (under its session's time limit): how long GIMP takes to start the
  // plug-in depends on the machine's load.
  const std::string exe =
      dir + "/profile/plug-ins/coherence-shock/coherence-shock";
  bool killed = false;
  while (!killed && process_alive(session.pid())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int pid : processes_running(exe))
      if (cpu_ticks(pid) >= 2 * sysconf(_SC_CLK_TCK)) {
        kill(pid, SIGKILL);
        killed = true;
      }
  }
  EXPECT_EQ(session.wait(), 0) << session.log();
  ASSERT_TRUE(killed) << session.log();
  // GIMP reports the run as failed (a calling error in GIMP 3.0).
  EXPECT_NE(session.out().find("RUN: "), std::string::npos) << session.log();
  EXPECT_EQ(session.out().find("RUN: success"), std::string::npos)
      << session.log();
  EXPECT_TRUE(read_png(dir + "/out.png").bytes == in.bytes);
}
