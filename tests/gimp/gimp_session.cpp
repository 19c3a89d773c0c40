// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/gimp/gimp_session.hpp"
#include "filter/coherence_shock.hpp"
#include "filter/filter.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a console GIMP on a throwaway profile, gives it a private X server and drives a plug-in's
// dialog there. A GimpSession is built, started and then waited for; wait() loads the output files
// that batch_ok() judges, and the destructor deletes the profile with them. DialogDriver sends
// keys through xdotool and learns their effect by polling a trace file whose lines begin with the
// dialog's process id. Its waiting methods return an empty string on success and a message for the
// test otherwise.
static std::string read_text(const std::string &path) {
  std::vector<unsigned char> b = read_file(path);
  return std::string(b.begin(), b.end());
}

// Returns what the command wrote to standard output. The exit status is dropped, so a command that
// could not run and one that printed nothing both give an empty string.
std::string run_command(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p))
    out += buf;
  pclose(p);
  return out;
}

// Returns at once with the child's process id, which the caller has to reap. setup runs in the
// child alone, before the program replaces it, so environment changes made there never reach the
// test process.
pid_t spawn_redirected(const std::vector<std::string> &argv,
                       const std::string &out_path, const std::string &err_path,
                       const std::function<void()> &setup) {
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    setup();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and the unflushed stdio
    // buffers that the child inherited from the test.
    _exit(127);
  }
  return pid;
}

// Cuts the box out, filters it as an image of its own and pastes it back, so pixels outside
// neither change nor influence the result. The box has to lie inside the image.
std::vector<unsigned char> filtered_in_box(const std::vector<unsigned char> &in,
                                           int width, int nc, int x, int y,
                                           int w, int h, double sigma,
                                           double rho, double time,
                                           bool link_channels) {
  std::vector<unsigned char> out = in, box(std::size_t(w) * h * nc);
  const std::size_t run = std::size_t(w) * nc;
  // With width 64, three channels and a box at 8, 6 that is 40 wide, the first row starts at byte
  // (6 * 64 + 8) * 3 = 1176 and runs for 120 bytes.
  for (int r = 0; r < h; ++r)
    std::copy_n(&in[(std::size_t(y + r) * width + x) * nc], run,
                &box[std::size_t(r) * run]);
  coherence_shock::plain_filter_bytes_in_place(
      box.data(), w, h, nc, {sigma, rho, time, link_channels});
  for (int r = 0; r < h; ++r)
    std::copy_n(&box[std::size_t(r) * run], run,
                &out[(std::size_t(y + r) * width + x) * nc]);
  return out;
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  // The process name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // sought. The state letter follows two characters later: in "412 (a) b) S 1" it is the S.
  const std::size_t close = line.rfind(')');
  // A zombie, state Z, has ended and merely waits for its parent to reap it, so it counts as gone.
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] != 'Z';
}

// Quotes a string for a script, with a backslash before each quote and backslash: a"b becomes
// "a\"b".
std::string scheme_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

GimpSession::GimpSession(const std::vector<std::string> &plugins) {
  dir_ = make_temp_dir("gimp-profile");
  for (const char *sub : {"/plug-ins", "/gradients", "/swap"})
    mkdir((dir_ + sub).c_str(), 0700);
  std::ofstream(dir_ + "/gimprc") << "(swap-path \"" << dir_ << "/swap\")\n";
  for (const std::string &exe : plugins) {
    // GIMP 2.10 looks for a plug-in in a folder of the same name, so /x/foo is copied to
    // plug-ins/foo/foo.
    const std::string name = exe.substr(exe.rfind('/') + 1);
    const std::string folder = dir_ + "/plug-ins/" + name;
    mkdir(folder.c_str(), 0700);
    const std::vector<unsigned char> bytes = read_file(exe);
    if (bytes.empty())
      throw std::runtime_error("plug-in not built: " + exe);
    write_file(folder + "/" + name, bytes);
    // Only the bytes were copied, not the file's mode, and GIMP has to be able to execute the
    // plug-in.
    chmod((folder + "/" + name).c_str(), 0755);
  }
}

GimpSession::~GimpSession() {
  // wait() leaves -1 here after reaping, so an id that the system may have given to another
  // process is not signalled.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  remove_tree(dir_);
}

void GimpSession::start(const std::string &script, const std::string &display,
                        const std::vector<std::string> &env) {
  // gimp-console never exits on its own after a failed batch: the time
  // limit ends it.
  pid_ = spawn_redirected({"timeout", "-s", "KILL", "3600", "gimp-console-2.10",
                           "-i", "-d", "-f",
                           "--batch-interpreter=plug-in-script-fu-eval", "-b",
                           script, "-b", "(gimp-quit 0)"},
                          dir_ + "/batch.out", dir_ + "/batch.err", [&] {
                            setenv("GIMP2_DIRECTORY", dir_.c_str(), 1);
                            // putenv keeps the pointer instead of copying the text; env stays
                            // alive until the child's exec.
                            for (const std::string &e : env)
                              putenv(const_cast<char *>(e.c_str()));
                            // An empty display removes any DISPLAY inherited from the desktop.
                            // This comes after env, so the parameter wins over an entry there.
                            if (display.empty())
                              unsetenv("DISPLAY");
                            else
                              setenv("DISPLAY", display.c_str(), 1);
                          });
}

// Blocks until the batch ends. A second call has nothing left to reap and just reads the files
// again.
void GimpSession::wait() {
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  out_ = read_text(dir_ + "/batch.out");
  err_ = read_text(dir_ + "/batch.err");
}

bool GimpSession::batch_ok() const {
  // gimp-console exits 0 whatever happened: read its words instead.
  for (const char *bad :
       {"execution error", "Plug-in crashed", "returned no return values"})
    if (err_.find(bad) != std::string::npos ||
        out_.find(bad) != std::string::npos)
      return false;
  // Reached when neither stream holds a failure phrase; success still has to be stated, so empty
  // output counts as a failure.
  return out_.find("batch command executed successfully") !=
             std::string::npos ||
         err_.find("batch command executed successfully") != std::string::npos;
}

Xvfb::Xvfb() {
  // Xvfb picks a free display itself and writes its number to the pipe once
  // it accepts connections; two tests starting servers at once cannot end up
  // sharing one.
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
           "1280x1024x24", "-nolisten", "tcp", (char *)nullptr);
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read below would never see end of file if
  // the server died without writing.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  close(fds[0]);
  if (number.empty()) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("could not start Xvfb");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    // SIGTERM, unlike SIGKILL, lets the server remove its lock file and socket.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Tries for about ten seconds, 100 times 100 ms, to connect. On failure display_ stays null and
// the destructor has nothing to close.
XHold::XHold(const std::string &display) {
  for (int i = 0; i < 100 && !display_; ++i) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

XHold::~XHold() {
  if (display_)
    XCloseDisplay(static_cast<Display *>(display_));
}

std::string DialogDriver::xdotool(const std::string &args) const {
  return run_command("DISPLAY=" + display_ + " xdotool " + args +
                     " 2>/dev/null");
}

namespace {

// A dialog's wait: ten minutes, checked every tenth of a second (GIMP
// starts slowly on a busy machine).
bool wait_until(const std::function<bool()> &done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  // The condition is tested before any sleep, so one that already holds costs no delay.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

} // namespace

// Reads the whole trace each time and keeps the latest match. For process 412 and kind "values",
// the line "412 values sigma=3 " yields "sigma=3 "; the space after the id keeps 41 from matching
// 412. Without a match the result is empty.
std::string DialogDriver::last(const DialogWindow &w,
                               const std::string &kind) const {
  std::ifstream in(trace_);
  const std::string prefix = std::to_string(w.pid) + " " + kind + " ";
  std::string found;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0)
      found = line.substr(prefix.size());
  return found;
}

std::string DialogDriver::wait_open(const DialogWindow &previous,
                                    DialogWindow &w) const {
  // An X server resets when its last client leaves. This connection keeps each short xdotool call
  // from being that last client while GIMP is still starting.
  const XHold hold(display_);
  w = {};
  const bool found = wait_until([&] {
    std::istringstream ids(xdotool("search --onlyvisible " + search_ +
                                   " --name '^Shock Filter$'"));
    for (std::string id; ids >> id;) {
      const int pid = std::atoi(xdotool("getwindowpid " + id).c_str());
      // An empty answer from xdotool becomes 0 through atoi and is passed over, as are the
      // previous dialog and a process that has already ended.
      if (pid > 0 && pid != previous.pid && process_alive(pid)) {
        w = {id, pid};
        return true;
      }
    }
    return false;
  });
  if (!found)
    return "no visible dialog of a new plug-in process within 10 minutes; "
           "the dialogs' trace:\n" +
           run_command("tail -n 12 '" + trace_ + "'");
  // The focus, asked again until the dialog has it: a window is focusable
  // only once mapped, and GIMP may take it back while it starts.
  if (!wait_until([&] {
        if (last(w, "focus") == "1")
          return true;
        xdotool("windowfocus " + w.id);
        return false;
      }))
    return "dialog " + std::to_string(w.pid) +
           " did not report the focus within 10 minutes";
  // Wait for the first render too, so that the caller gets a dialog that has finished drawing its
  // preview.
  if (!wait_until([&] { return !last(w, "rendered").empty(); }))
    return "dialog " + std::to_string(w.pid) +
           " did not render its preview within 10 minutes";
  return "";
}

// The plug-in is GIMP's child, not the test's, so waitpid cannot be used and its process is polled
// instead.
std::string DialogDriver::wait_done(const DialogWindow &w) const {
  if (wait_until([&] { return !process_alive(w.pid); }))
    return "";
  return "dialog " + std::to_string(w.pid) +
         " still running 10 minutes after its last key; its last values: " +
         last(w, "values");
}

std::string DialogDriver::wait_state(const DialogWindow &w,
                                     const std::string &kind,
                                     const std::string &text) const {
  // Only the latest line of the kind counts; a value that was reported and then replaced does not
  // match.
  if (wait_until([&] { return last(w, kind).find(text) != std::string::npos; }))
    return "";
  return "dialog " + std::to_string(w.pid) + ": waited 10 minutes for its " +
         kind + " to hold '" + text + "'; the last were '" + last(w, kind) +
         "'";
}

// xdotool sends keys to whichever window has the focus, hence the check first. Success means that
// the keys were sent, not that the dialog has acted on them.
std::string DialogDriver::keys(const DialogWindow &w,
                               const std::string &keys) const {
  if (!wait_until([&] {
        if (last(w, "focus") == "1")
          return true;
        xdotool("windowfocus " + w.id);
        return false;
      }))
    return "dialog " + std::to_string(w.pid) + " lost the focus before '" +
           keys + "'";
  xdotool("key --delay 80 " + keys);
  return "";
}

// For 's' and "2.5" this gives "alt+s ctrl+a 2 period 5 Tab": go to the field, select the old
// text, type over it and leave the field. The point needs its key name, while digits are their
// own.
std::string DialogDriver::field_keys(char mnemonic, const std::string &value) {
  std::string typed;
  for (char c : value)
    typed += c == '.' ? " period" : std::string(" ") + c;
  return std::string("alt+") + mnemonic + " ctrl+a" + typed + " Tab";
}
