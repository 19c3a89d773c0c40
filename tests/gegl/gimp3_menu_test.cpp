// SPDX-License-Identifier: GPL-3.0-or-later
// Filters > Enhance > Shock filter in the real GIMP 3 under Xvfb, driven
// with xdotool as a user drives it: the menu entry opens GIMP's own filter
// dialog for the operation; a changed sigma and OK leave one re-editable
// filter on the layer with that sigma, whose pixels are the operation's;
// undo removes it. The GIMP 3 plug-in, installed beside the operation, adds
// no entry of its own, and its procedure answers a batch call with the
// core's bytes.
//
// GIMP runs as gimp-3, the name every GIMP 3.x installs, on a new profile
// (that starts with what GIMP's own plug-ins offer). The plug-in goes into
// the profile and GEGL_PATH names the build's operation; with
// SHOCK_FROM_SYSTEM=1 in the environment neither is done, so both must come
// from the system's folders, where the Debian packages put them
// (scripts/test-gimp3-packages.sh).
//
// A Python batch script in the same GIMP opens the image in a window and
// reports the layer's filters and exports at each stage; it and the test
// take turns through marker files in the test's folder.
#include "tests/gegl/op_pixels.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/gimp3/gimp3_session.hpp"
#include "tests/support/files.hpp"
#include "tests/support/flow_stripes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const int W = 400, H = 300, NC = 3;
const ShockSettings chosen = {2.5, 4, 8};
// The plug-in's batch call.
const ShockSettings called = {1.5, 6, 3};

bool from_system() {
  const char *v = std::getenv("SHOCK_FROM_SYSTEM");
  return v && std::string(v) == "1";
}

std::string text_of(const std::string &path) {
  const std::vector<unsigned char> b = read_file(path);
  return std::string(b.begin(), b.end());
}

bool wait_for_file(const std::string &path, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (access(path.c_str(), F_OK) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void mark(const std::string &path) { std::ofstream(path) << "1"; }

// The names in a folder, "." and ".." left out.
std::vector<std::string> entries(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

const char *const script = R"PY(
import os, time
from gi.repository import Gimp, Gio
D = os.environ['SHOCK_TEST_DIR']
def mark(name, text):
    with open(D + '/' + name + '.partial', 'w') as f:
        f.write(text)
    os.rename(D + '/' + name + '.partial', D + '/' + name)
def wait_for(name):
    for i in range(6000):
        if os.path.exists(D + '/' + name):
            return True
        time.sleep(0.1)
    return False
def filters(drw):
    out = ''
    for f in drw.get_filters():
        c = f.get_config()
        out += '%s %r %r %r\n' % (f.get_operation_name(), c.get_property('sigma'),
                                  c.get_property('rho'), c.get_property('evolution-time'))
    return out
# A copy is exported: an export adds an undo step of its own to the image.
def save(img, name):
    copy = img.duplicate()
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, copy, Gio.File.new_for_path(D + '/' + name), None)
    copy.delete()
img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(D + '/in.png'))
drw = img.get_layers()[0]
Gimp.Display.new(img)
Gimp.displays_flush()
proc = Gimp.get_pdb().lookup_procedure('plug-in-coherence-shock')
mark('ready', 'plug-in menu paths: %s\n' % (list(proc.get_menu_paths()) if proc else 'no plug-in'))
if wait_for('applied'):
    mark('after-ok', filters(drw))
    save(img, 'after-ok.png')
    if wait_for('undone'):
        mark('after-undo', filters(drw))
        save(img, 'after-undo.png')
        if proc:
            cfg = proc.create_config()
            cfg.set_property('run-mode', Gimp.RunMode.NONINTERACTIVE)
            cfg.set_property('image', img)
            cfg.set_core_object_array('drawables', [drw])
            for name, value in zip(('sigma', 'rho', 'time'), called):
                cfg.set_property(name, float(value))
            status = proc.run(cfg).index(0).value_nick
            save(img, 'after-plug-in.png')
            mark('plug-in', status + '\n')
)PY";

// The full GIMP 3 on the display, its profile and the plug-in in dir.
class Gimp3 {
public:
  Gimp3(const std::string &dir, const std::string &display)
      : dir_(dir), profile_(make_gimp3_profile(dir)) {
    if (!from_system()) {
      const std::string exe =
          profile_ + "/plug-ins/coherence-shock/coherence-shock";
      mkdir((profile_ + "/plug-ins/coherence-shock").c_str(), 0700);
      write_file(exe, read_file(PLUGIN_PATH));
      chmod(exe.c_str(), 0755);
    }
    std::ofstream(dir + "/script.py")
        << "called = (" << called.sigma << ", " << called.rho << ", "
        << called.time << ")\n"
        << script;
    const std::string profile = profile_;
    pid_ = spawn_redirected(
        {"timeout", "-s", "KILL", "600", "gimp-3", "-n", "-f", "--no-splash",
         "--batch-interpreter=python-fu-eval", "-b",
         "exec(open('" + dir + "/script.py').read())", "--quit"},
        dir + "/gimp.out", dir + "/gimp.err", [=] {
          setenv("HOME", dir.c_str(), 1);
          setenv("GIMP3_DIRECTORY", profile.c_str(), 1);
          if (from_system())
            unsetenv("GEGL_PATH");
          else
            setenv("GEGL_PATH", OP_DIR ":" GEGL_PLUGINS_DIR, 1);
          setenv("SHOCK_TEST_DIR", dir.c_str(), 1);
          setenv("SHOCK_OPERATION_TRACE", (dir + "/trace").c_str(), 1);
          setenv("DISPLAY", display.c_str(), 1);
        });
  }
  ~Gimp3() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // GIMP's exit status once it quit, -1 when it had to be killed.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) != 137 ? WEXITSTATUS(status)
                                                           : -1;
  }
  std::string log() const {
    return text_of(dir_ + "/gimp.out") + text_of(dir_ + "/gimp.err");
  }
  const std::string &profile() const { return profile_; }

private:
  std::string dir_, profile_;
  pid_t pid_ = -1;
};

// The first visible window whose name matches, "" when none came within
// the time.
std::string find_window(const DialogDriver &x, const std::string &name,
                        int seconds) {
  for (int i = 0;; ++i) {
    const std::string ids =
        x.xdotool("search --onlyvisible --name '" + name + "'");
    if (!ids.empty())
      return ids.substr(0, ids.find('\n'));
    if (i >= seconds * 10)
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// GIMP's open menus: each is a visible window of this name. A search of
// every window now and then finds nothing while others come and go, so
// it only ever confirms a menu that opened.
std::vector<std::string> open_menus(const DialogDriver &x) {
  std::vector<std::string> ids;
  std::istringstream found(x.xdotool(
      "search --onlyvisible --name '^GNU Image Manipulation Program$'"));
  for (std::string id; std::getline(found, id);)
    ids.push_back(id);
  return ids;
}

// Waits until count menus are open, and gives their ids; none when that
// did not come within two minutes.
std::vector<std::string> wait_for_menus(const DialogDriver &x,
                                        std::size_t count) {
  for (int i = 0; i < 1200; ++i) {
    const std::vector<std::string> ids = open_menus(x);
    if (ids.size() == count)
      return ids;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// Whether a window is mapped, asked of the window itself (a closed dialog
// or menu is unmapped or destroyed).
bool mapped(const std::string &display, const std::string &id) {
  return run_command("DISPLAY=" + display + " xwininfo -id " + id +
                     " 2>/dev/null")
             .find("Map State: IsViewable") != std::string::npos;
}

// Waits up to two minutes for a window to close; whether it did.
bool wait_for_close(const std::string &display, const std::string &id) {
  for (int i = 0; i < 1200 && mapped(display, id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !mapped(display, id);
}

// Waits until the operation's trace (SHOCK_OPERATION_TRACE) holds a line
// that starts with text: the operation filtered with those settings.
bool wait_for_trace(const std::string &path, const std::string &text) {
  for (int i = 0; i < 3000; ++i) {
    if (("\n" + text_of(path)).find("\n" + text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The names of the visible windows, for failure messages.
std::string window_names(const DialogDriver &x) {
  return x.xdotool("search --onlyvisible --name . getwindowname %@");
}

// For the docs' pictures only (SHOCK_SCREENSHOT_DIR): the highlight of a
// chosen entry is drawn in GIMP's own time, which no window shows.
void screenshot(const std::string &display, const std::string &name) {
  if (const char *dir = std::getenv("SHOCK_SCREENSHOT_DIR")) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run_command("DISPLAY=" + display +
                " import -window root -crop 1280x800+0+0 '" + dir + "/" + name +
                "'");
  }
}

} // namespace

TEST(Gimp3Menu, FilterFromTheMenuIsAddedWithItsSigmaAndUndone) {
  Xvfb x;
  const XHold hold(x.display());
  const DialogDriver xdo(x.display(), "", "");
  const std::string dir = make_temp_dir("shock-gimp3-menu");
  PngData in;
  in.width = W;
  in.height = H;
  in.channels = NC;
  in.bytes = flow_stripes(W, H, NC);
  write_png(dir + "/in.png", in);

  Gimp3 gimp(dir, x.display());
  ASSERT_TRUE(wait_for_file(dir + "/ready", 300)) << gimp.log();
  const std::string image = find_window(xdo, "GIMP$", 60);
  ASSERT_FALSE(image.empty()) << gimp.log();
  xdo.xdotool("windowsize --sync " + image + " 1280 800");

  // Filters > Enhance, up to its last entry (the menu wraps round), which
  // is ours; a third-party filter follows GIMP's own. Each key waits for
  // the menu the one before opens.
  xdo.xdotool("windowfocus --sync " + image);
  xdo.xdotool("key alt+r");
  ASSERT_EQ(wait_for_menus(xdo, 1).size(), 1u)
      << "Filters did not open" << gimp.log();
  xdo.xdotool("key h");
  ASSERT_EQ(wait_for_menus(xdo, 2).size(), 2u)
      << "Enhance did not open" << gimp.log();
  xdo.xdotool("key Up");
  screenshot(x.display(), "menu-gimp3.png");
  xdo.xdotool("key Return");

  const std::string dialog = find_window(xdo, "^Shock filter [(]", 120);
  ASSERT_FALSE(dialog.empty())
      << "no filter dialog among: " << window_names(xdo) << gimp.log();
  // The dialog is ready once its preview has filtered the canvas.
  const std::string trace = dir + "/trace";
  ASSERT_TRUE(wait_for_trace(trace, "processed "))
      << "the dialog's preview never ran the filter" << gimp.log();
  // Sigma is the first field after the presets' row, and takes the focus
  // at the second Tab; the last Tab leaves it, which takes the value.
  xdo.xdotool("windowfocus --sync " + dialog);
  xdo.xdotool("key Tab Tab ctrl+a 2 period 5 Tab");
  ASSERT_TRUE(wait_for_trace(trace, "processed 2.5 4 8 "))
      << "the typed sigma never reached the preview:\n"
      << text_of(trace) << gimp.log();
  screenshot(x.display(), "dialog-gimp3-filter.png");
  xdo.xdotool("key alt+o");
  ASSERT_TRUE(wait_for_close(x.display(), dialog))
      << "the dialog did not close";
  mark(dir + "/applied");
  ASSERT_TRUE(wait_for_file(dir + "/after-ok", 300)) << gimp.log();

  // Edit > Undo, the first entry of the Edit menu. GIMP undoes as the
  // menu closes, before it answers the script's next call.
  xdo.xdotool("windowfocus --sync " + image);
  xdo.xdotool("key alt+e");
  const std::vector<std::string> edit = wait_for_menus(xdo, 1);
  ASSERT_EQ(edit.size(), 1u) << "Edit did not open" << gimp.log();
  xdo.xdotool("key Return");
  ASSERT_TRUE(wait_for_close(x.display(), edit[0]))
      << "Edit did not close" << gimp.log();
  mark(dir + "/undone");
  EXPECT_EQ(gimp.wait(), 0) << gimp.log();

  EXPECT_EQ(text_of(dir + "/ready"), "plug-in menu paths: []\n");
  EXPECT_EQ(text_of(dir + "/after-ok"),
            "coherence-shock:shock-filter 2.5 4.0 8.0\n");
  const std::vector<unsigned char> want = expected_samples(in, chosen, "u8");
  EXPECT_EQ(sample_difference(want, read_png(dir + "/after-ok.png").bytes, 1),
            "");
  EXPECT_EQ(text_of(dir + "/after-undo"), "");
  EXPECT_TRUE(read_png(dir + "/after-undo.png").bytes == in.bytes);

  EXPECT_EQ(text_of(dir + "/plug-in"), "success\n");
  EXPECT_TRUE(read_png(dir + "/after-plug-in.png").bytes ==
              filtered_in_box(in.bytes, W, NC, 0, 0, W, H, called.sigma,
                              called.rho, called.time))
      << "the plug-in's bytes are not the core's";
  // GIMP took the plug-in from where it was meant to; from the system, the
  // profile's plug-ins and the user's GEGL modules (a folder that GEGL
  // makes) stayed empty.
  const std::string where =
      from_system() ? "${gimp_plug_in_dir}" : "${gimp_dir}";
  EXPECT_NE(text_of(gimp.profile() + "/pluginrc")
                .find("(plug-in-def \"" + where +
                      "/plug-ins/coherence-shock/coherence-shock\""),
            std::string::npos)
      << "pluginrc has no plug-in from " << where;
  if (from_system()) {
    EXPECT_EQ(entries(gimp.profile() + "/plug-ins"),
              std::vector<std::string>{});
    EXPECT_EQ(entries(dir + "/.local/share/gegl-0.4/plug-ins"),
              std::vector<std::string>{});
  }
  if (!testing::Test::HasFailure())
    remove_tree(dir);
}
