// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the real GIMP 2.10 headless on a private profile in a temporary
// folder, with the plug-ins under test installed into it.
#ifndef SHOCK_TEST_GIMP_SESSION_HPP
#define SHOCK_TEST_GIMP_SESSION_HPP

#include "tests/support/files.hpp"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs a shell command and returns what it printed on standard output.
std::string run_command(const std::string &cmd);

// Starts argv (the program looked up on PATH) with standard input from
// /dev/null and standard output and error into the two files; setup runs
// in the child first (to set its environment). Returns the child's id.
pid_t spawn_redirected(const std::vector<std::string> &argv,
                       const std::string &out_path, const std::string &err_path,
                       const std::function<void()> &setup);

// in (rows of width pixels of nc bytes) with the box at x, y of w x h
// pixels replaced by the plain routines' result on it.
std::vector<unsigned char> filtered_in_box(const std::vector<unsigned char> &in,
                                           int width, int nc, int x, int y,
                                           int w, int h, double sigma,
                                           double rho, double time,
                                           bool link_channels = false);

// True while the process exists and is not a zombie.
bool process_alive(int pid);

// Scheme string literal for a path of our own temporary folders.
std::string scheme_string(const std::string &s);

class GimpSession {
public:
  explicit GimpSession(const std::vector<std::string> &plugins);
  ~GimpSession();
  GimpSession(const GimpSession &) = delete;
  GimpSession &operator=(const GimpSession &) = delete;

  // Starts gimp-console on one batch script; with display set, its windows
  // go to that X display.
  // Further environment variables ("NAME=value") reach GIMP and so the
  // plug-ins.
  void start(const std::string &script, const std::string &display = "",
             const std::vector<std::string> &env = {});
  // Waits for the batch to end (or for the time limit, then kills it).
  void wait();
  // Starts and waits.
  void run(const std::string &script) {
    start(script);
    wait();
  }

  const std::string &dir() const { return dir_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }
  // True when the batch finished without a Script-Fu error or crash.
  bool batch_ok() const;

private:
  std::string dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// An Xvfb server on a free display number, stopped by its process id.
class Xvfb {
public:
  Xvfb();
  ~Xvfb();
  const std::string &display() const { return display_; }

private:
  std::string display_;
  pid_t pid_ = -1;
};

// A connection to the X display, held while this lives. The server resets
// whenever its last client leaves, and a client connecting during a reset
// fails ("cannot open display"): while a dialog's plug-in starts, the
// tests' short xdotool calls would otherwise be the only clients, each
// leaving a reset behind. Between dialogs the resets still clear what the
// keys left in the server.
class XHold {
public:
  explicit XHold(const std::string &display);
  ~XHold();
  XHold(const XHold &) = delete;
  XHold &operator=(const XHold &) = delete;

private:
  void *display_ = nullptr;
};

// A "Shock Filter" dialog's window. Each dialog belongs to a new plug-in
// process and X reuses window ids between clients, so a dialog is known by
// its process id.
struct DialogWindow {
  std::string id;
  int pid = 0;
};

// Drives the plug-in's dialogs on an X display with xdotool.
class DialogDriver {
public:
  // search: xdotool's search options before the window name.
  DialogDriver(const std::string &display, const std::string &search)
      : display_(display), search_(search) {}

  std::string xdotool(const std::string &args) const;

  // The window of a plug-in process other than previous's, once ready()
  // holds, waiting up to five minutes (GIMP starts slowly on a busy
  // machine); no window (pid 0) when none came.
  DialogWindow wait_open(const DialogWindow &previous,
                         const std::function<bool()> &ready) const;
  // Waits up to two minutes for the dialog's plug-in to end its run.
  bool wait_done(const DialogWindow &w) const;

  // Focuses the window and types keys (xdotool key syntax), sent to the
  // window itself when to_window is set, else to the focus.
  void keys(const DialogWindow &w, const std::string &keys,
            bool to_window) const;
  // The keys that type value into the field whose label has the given
  // mnemonic and then leave the field, so that the value is taken.
  static std::string field_keys(char mnemonic, const std::string &value);

private:
  std::string display_, search_;
};

#endif
