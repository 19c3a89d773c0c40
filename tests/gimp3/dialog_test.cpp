// SPDX-License-Identifier: GPL-3.0-or-later
// The GIMP 3 dialog in the real GIMP 3 under Xvfb, driven with xdotool: rho
// bound to sigma, the preview showing what OK makes, OK filtering, Cancel
// changing nothing; then a second GIMP session on the same profile runs with
// the last values. (The batch tests cover selections.)
#include "filter/filter.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/gimp3/gimp3_session.hpp"
#include "tests/support/flow_stripes.hpp"
#include "tests/support/png_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const int W = 200, H = 150, NC = 3;

// The input with the core's result on the whole image.
std::vector<unsigned char> expected_after(const std::vector<unsigned char> &in,
                                          double sigma, double rho, double time,
                                          bool link_channels = false) {
  return filtered_in_box(in, W, NC, 0, 0, W, H, sigma, rho, time,
                         link_channels);
}

std::vector<unsigned char> png_bytes(const std::string &path) {
  try {
    return read_png(path).bytes;
  } catch (const std::exception &) {
    return {};
  }
}

// "" when the preview dump (a line "x y w h channels", then the 8-bit
// samples) shows a part of at least 64 x 64 pixels of the whole image after;
// otherwise what is wrong.
std::string preview_mismatch(const std::string &dump,
                             const std::vector<unsigned char> &after) {
  std::vector<unsigned char> d = read_file(dump);
  d.push_back(0);
  int x = 0, y = 0, w = 0, h = 0, nc = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char *>(d.data()), "%d %d %d %d %d%n",
                  &x, &y, &w, &h, &nc, &used) != 5)
    return "no preview dump";
  d.pop_back();
  if (w < 64 || h < 64 || nc != NC || x < 0 || y < 0 || x + w > W ||
      y + h > H || d.size() != std::size_t(used + 1) + std::size_t(w) * h * NC)
    return "a preview of " + std::to_string(w) + "x" + std::to_string(h);
  for (int r = 0; r < h; ++r)
    if (!std::equal(d.begin() + used + 1 + std::size_t(r) * w * NC,
                    d.begin() + used + 1 + std::size_t(r + 1) * w * NC,
                    after.begin() + (std::size_t(y + r) * W + x) * NC))
      return "the preview differs from the result in its row " +
             std::to_string(r);
  return "";
}

} // namespace

TEST(Gimp3Dialog, BindOkCancelAndLastValues) {
  Xvfb x;
  Gimp3Session session(PLUGIN_PATH);
  const std::string dir = session.dir();
  PngData in;
  in.width = W;
  in.height = H;
  in.channels = NC;
  in.bytes = flow_stripes(W, H, NC);
  write_png(dir + "/in.png", in);

  // Python, so that a cancelled run does not end the batch.
  const std::string py = dir + "/dialogs.py";
  std::ofstream(py) << R"PY(
from gi.repository import Gimp, Gio
for out in ("bound", "unbound", "cancel"):
    img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(")PY"
                    << dir << R"PY(/in.png"))
    proc = Gimp.get_pdb().lookup_procedure("plug-in-coherence-shock")
    cfg = proc.create_config()
    cfg.set_property("run-mode", Gimp.RunMode.INTERACTIVE)
    cfg.set_property("image", img)
    cfg.set_core_object_array("drawables", img.get_selected_drawables())
    result = proc.run(cfg)
    print("RUN %s: %s" % (out, result.index(0).value_nick), flush=True)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img,
                   Gio.File.new_for_path(")PY"
                    << dir << R"PY(/" + out + ".png"), None)
    img.delete()
)PY";
  const std::string dump = dir + "/preview.dump";
  const std::string trace = dir + "/dialog.trace";
  setenv("SHOCK_PREVIEW_DUMP", dump.c_str(), 1);
  setenv("SHOCK_DIALOG_TRACE", trace.c_str(), 1);
  session.start("python-fu-eval", "exec(open('" + py + "').read())",
                x.display());
  unsetenv("SHOCK_PREVIEW_DUMP");
  unsetenv("SHOCK_DIALOG_TRACE");

  // GIMP 3's dialog takes keys from the focus. Each step waits for the
  // dialog's own account of its values and renders (the trace).
  const DialogDriver d(x.display(), "", trace);
  // 1: opens bound at the defaults; sigma 2 makes rho 8; time 3; OK.
  DialogWindow w;
  std::string e = d.wait_open({}, w);
  ASSERT_EQ(e, "") << session.log();
  ASSERT_EQ(d.set_field(w, 'i', "2", "sigma=2 rho=8 "), "");
  ASSERT_EQ(d.set_field(w, 't', "3", "sigma=2 rho=8 time=3 link=0"), "");
  // What the preview shows once it has rendered these settings is what OK
  // makes of its area (the dump is written before the render's line).
  ASSERT_EQ(d.wait_state(w, "rendered", "sigma=2 rho=8 time=3 link=0"), "");
  const std::string shown =
      preview_mismatch(dump, expected_after(in.bytes, 2, 8, 3));
  // Linked channels too.
  ASSERT_EQ(d.keys_then(w, "alt+k", "link=1"), "");
  ASSERT_EQ(d.wait_state(w, "rendered", "sigma=2 rho=8 time=3 link=1"), "");
  const std::string shown_linked =
      preview_mismatch(dump, expected_after(in.bytes, 2, 8, 3, true));
  ASSERT_EQ(d.keys_then(w, "alt+k", "link=0"), "");
  ASSERT_EQ(d.wait_state(w, "rendered", "sigma=2 rho=8 time=3 link=0"), "");
  if (const char *shot = std::getenv("SHOCK_DIALOG_SCREENSHOT"))
    run_command("DISPLAY=" + x.display() + " import -window " + w.id + " " +
                shot);
  ASSERT_EQ(d.keys(w, "alt+o"), "");
  ASSERT_EQ(d.wait_done(w), "");
  // 2: opens with 2, 8, 3; unbound, rho (just above "Bind rho") 5; OK.
  DialogWindow previous = w;
  e = d.wait_open(previous, w);
  ASSERT_EQ(e, "") << session.log();
  ASSERT_EQ(d.keys_then(w, "alt+b", "bind=0"), "");
  ASSERT_EQ(d.keys_then(w, "shift+Tab ctrl+a 5 Tab", "sigma=2 rho=5 time=3"),
            "");
  ASSERT_EQ(d.keys(w, "alt+o"), "");
  ASSERT_EQ(d.wait_done(w), "");
  // 3: sigma 6, then Cancel.
  previous = w;
  e = d.wait_open(previous, w);
  ASSERT_EQ(e, "") << session.log();
  ASSERT_EQ(d.set_field(w, 'i', "6", "sigma=6 "), "");
  ASSERT_EQ(d.keys(w, "Escape"), "");
  ASSERT_EQ(d.wait_done(w), "");
  EXPECT_EQ(session.wait(), 0) << session.log();

  EXPECT_NE(session.out().find("RUN bound: success"), std::string::npos);
  EXPECT_NE(session.out().find("RUN unbound: success"), std::string::npos);
  EXPECT_NE(session.out().find("RUN cancel: cancel"), std::string::npos)
      << session.log();
  // The plug-in's "Shocking raw filter" lines tell the settings it used.
  EXPECT_TRUE(png_bytes(dir + "/bound.png") ==
              expected_after(in.bytes, 2, 8, 3))
      << session.out();
  EXPECT_TRUE(png_bytes(dir + "/unbound.png") ==
              expected_after(in.bytes, 2, 5, 3))
      << session.out();
  EXPECT_TRUE(png_bytes(dir + "/cancel.png") == in.bytes);
  EXPECT_EQ(shown, "");
  EXPECT_EQ(shown_linked, "");
  EXPECT_NE(expected_after(in.bytes, 2, 8, 3, true),
            expected_after(in.bytes, 2, 8, 3));

  // A new GIMP on the same profile: RUN-WITH-LAST-VALS takes what the last
  // OK stored, whatever the call passes.
  EXPECT_EQ(session.run("plug-in-script-fu-eval",
                        "(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE " +
                            scheme_string(dir + "/in.png") +
                            ")))"
                            "       (drw (vector-ref (car "
                            "(gimp-image-get-selected-drawables img)) 0)))"
                            "  (plug-in-coherence-shock #:run-mode "
                            "RUN-WITH-LAST-VALS #:image img #:drawables "
                            "(vector drw) #:sigma 9.0)"
                            "  (gimp-file-save RUN-NONINTERACTIVE img " +
                            scheme_string(dir + "/last.png") + " -1))"),
            0)
      << session.log();
  EXPECT_TRUE(png_bytes(dir + "/last.png") ==
              expected_after(in.bytes, 2, 5, 3));
}
