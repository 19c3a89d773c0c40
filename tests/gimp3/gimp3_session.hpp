// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the real GIMP 3 on a private profile in a temporary folder, with the
// plug-in under test installed into it. It runs gimp-3 and gimp-console-3,
// which every GIMP 3.x installs beside its gimp-3.x and gimp-console-3.x.
// Unlike 2.10, GIMP 3's exit code can be trusted: 0 when every batch command
// succeeded, 70 when one failed. A new profile starts with what GIMP's own
// plug-ins offer, learnt once per GIMP install (see gimp3_session.cpp), so
// that GIMP need not ask them all again.
#ifndef SHOCK_TEST_GIMP3_SESSION_HPP
#define SHOCK_TEST_GIMP3_SESSION_HPP

#include <string>
#include <sys/types.h>

// A new GIMP 3 profile in dir/profile, with an empty plug-ins folder, that
// starts with what GIMP's own plug-ins offer; returns its path.
std::string make_gimp3_profile(const std::string &dir);

class Gimp3Session {
public:
  explicit Gimp3Session(const std::string &plugin);
  ~Gimp3Session();
  Gimp3Session(const Gimp3Session &) = delete;
  Gimp3Session &operator=(const Gimp3Session &) = delete;

  // Starts GIMP on one batch command for the interpreter
  // ("plug-in-script-fu-eval" or "python-fu-eval"): gimp-console headless,
  // or the full GIMP on an X display when display is set.
  void start(const std::string &interpreter, const std::string &script,
             const std::string &display = "");
  // Waits for GIMP to quit (or for the time limit, then kills it); returns
  // its exit status, or -1 when it was killed.
  int wait();
  // Starts and waits.
  int run(const std::string &interpreter, const std::string &script) {
    start(interpreter, script);
    return wait();
  }

  // The started GIMP's process (under its time limit); -1 when none runs.
  pid_t pid() const { return pid_; }
  const std::string &dir() const { return dir_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }
  // Standard output and error together, for failure messages.
  std::string log() const { return out_ + err_; }

private:
  std::string dir_, profile_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

#endif
