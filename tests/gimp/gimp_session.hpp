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

// Drives the plug-in's dialogs on an X display with xdotool, at the pace of
// the dialogs' own account of their state: the plug-ins started with
// SHOCK_DIALOG_TRACE=trace() append "PID focus 1", "PID values sigma=..."
// and "PID rendered sigma=..." lines (plugin/common/shock_host.hpp). Every
// wait has a limit of minutes and, when it runs out, returns what it waited
// for; "" means done.
class DialogDriver {
public:
  // search: xdotool's search options before the window name.
  DialogDriver(const std::string &display, const std::string &search,
               const std::string &trace)
      : display_(display), search_(search), trace_(trace) {}

  std::string xdotool(const std::string &args) const;
  const std::string &trace() const { return trace_; }

  // The last line of the dialog's that starts with kind ("focus",
  // "values", "rendered"), without the kind; "" when it has none.
  std::string last(const DialogWindow &w, const std::string &kind) const;

  // Waits for the visible window of a plug-in process other than
  // previous's, gives it the focus and waits until the dialog says it has
  // it and has shown its first preview.
  std::string wait_open(const DialogWindow &previous, DialogWindow &w) const;
  // Waits for the dialog's plug-in to end its run.
  std::string wait_done(const DialogWindow &w) const;
  // Waits until the dialog's last line of kind holds text.
  std::string wait_state(const DialogWindow &w, const std::string &kind,
                         const std::string &text) const;

  // Types keys (xdotool key syntax) into the dialog once it has the focus:
  // they go to the focus (XTEST). Sent to the window itself (XSendEvent),
  // a dialog's last keys were at times taken by the next dialog, which has
  // the same window id.
  std::string keys(const DialogWindow &w, const std::string &keys) const;
  // Types keys, then waits until the dialog's values hold text.
  std::string keys_then(const DialogWindow &w, const std::string &k,
                        const std::string &text) const {
    const std::string e = keys(w, k);
    return e.empty() ? wait_state(w, "values", text) : e;
  }
  // Types value into the field whose label has the given mnemonic and
  // leaves it, so that the value is taken; then waits until the dialog's
  // values hold text.
  std::string set_field(const DialogWindow &w, char mnemonic,
                        const std::string &value,
                        const std::string &text) const {
    return keys_then(w, field_keys(mnemonic, value), text);
  }
  // The keys that type value into the field whose label has the given
  // mnemonic and then leave the field.
  static std::string field_keys(char mnemonic, const std::string &value);

private:
  std::string display_, search_, trace_;
};

#endif
