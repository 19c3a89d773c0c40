// The GIMP 3 dialog in the real GIMP 3 under Xvfb, driven with xdotool: rho
// bound to sigma, OK filtering, Cancel changing nothing; then a second GIMP
// session on the same profile runs with the last values. (The batch tests
// cover selections.)
#include "filter/filter.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/gimp3/gimp3_session.hpp"
#include "tests/support/flow_stripes.hpp"
#include "tests/support/png_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

const int W = 200, H = 150, NC = 3;

// Each dialog belongs to a new plug-in process; X reuses window ids between
// clients, so a dialog is known by its process id.
struct Window {
  std::string id;
  int pid = 0;
};

struct Dialog {
  std::string display, dump;

  std::string xdotool(const std::string &args) const {
    return run_command("DISPLAY=" + display + " xdotool " + args +
                       " 2>/dev/null");
  }

  // The "Shock Filter" window of a plug-in process other than the last one
  // once its first preview render has ended (keys sent before are lost),
  // waiting up to five minutes (GIMP starts slowly on a busy machine). Every
  // render writes the preview dump.
  Window wait_open(const Window &previous) const {
    const XHold hold(display);
    for (int i = 0; i < 3000; ++i) {
      std::istringstream ids(
          xdotool("search --onlyvisible --name '^Shock Filter$'"));
      for (std::string id; ids >> id;) {
        const int pid = std::atoi(xdotool("getwindowpid " + id).c_str());
        if (pid > 0 && pid != previous.pid && process_alive(pid) &&
            access(dump.c_str(), F_OK) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          return {id, pid};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  // Waits for the dialog's plug-in to end, and clears the dump for the
  // next dialog.
  bool wait_done(const Window &w) const {
    for (int i = 0; i < 1200; ++i) {
      if (!process_alive(w.pid)) {
        std::remove(dump.c_str());
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void keys(const Window &w, const std::string &keys) const {
    xdotool("windowfocus --sync " + w.id);
    xdotool("key --delay 80 " + keys);
  }

  // Types a value into the field whose label has the given mnemonic.
  void set_field(const Window &w, char mnemonic,
                 const std::string &value) const {
    keys(w, field_keys(mnemonic, value));
  }
};

// The input with the core's result on the whole image.
std::vector<unsigned char> expected_after(const std::vector<unsigned char> &in,
                                          double sigma, double rho,
                                          double time) {
  return filtered_in_box(in, W, NC, 0, 0, W, H, sigma, rho, time);
}

std::vector<unsigned char> png_bytes(const std::string &path) {
  try {
    return read_png(path).bytes;
  } catch (const std::exception &) {
    return {};
  }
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
  setenv("SHOCK_PREVIEW_DUMP", dump.c_str(), 1);
  session.start("python-fu-eval", "exec(open('" + py + "').read())",
                x.display());
  unsetenv("SHOCK_PREVIEW_DUMP");

  Dialog d{x.display(), dump};
  // 1: opens bound at the defaults; sigma 2 makes rho 8; time 3; OK.
  Window w = d.wait_open({});
  ASSERT_GT(w.pid, 0) << "no dialog: " << session.log();
  d.set_field(w, 'i', "2");
  d.set_field(w, 't', "3");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (const char *shot = std::getenv("SHOCK_DIALOG_SCREENSHOT"))
    run_command("DISPLAY=" + x.display() + " import -window " + w.id + " " +
                shot);
  d.keys(w, "alt+o");
  ASSERT_TRUE(d.wait_done(w)) << "the first dialog did not end";
  // 2: opens with 2, 8, 3; unbound, rho (just above "Bind rho") 5; OK.
  w = d.wait_open(w);
  ASSERT_GT(w.pid, 0) << "no dialog: " << session.log();
  d.keys(w, "alt+b shift+Tab ctrl+a 5 Tab");
  d.keys(w, "alt+o");
  ASSERT_TRUE(d.wait_done(w)) << "the second dialog did not end";
  // 3: sigma 6, then Cancel.
  w = d.wait_open(w);
  ASSERT_GT(w.pid, 0) << "no dialog: " << session.log();
  d.set_field(w, 'i', "6");
  d.keys(w, "Escape");
  ASSERT_TRUE(d.wait_done(w)) << "the third dialog did not end";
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
