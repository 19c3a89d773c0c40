// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/gimp3/gimp3_session.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/support/files.hpp"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static std::string read_text(const std::string &path) {
  const std::vector<unsigned char> b = read_file(path);
  return std::string(b.begin(), b.end());
}

Gimp3Session::Gimp3Session(const std::string &plugin) {
  dir_ = make_temp_dir("gimp3-test");
  profile_ = dir_ + "/profile";
  for (const char *sub : {"/profile", "/profile/plug-ins",
                          "/profile/plug-ins/coherence-shock", "/profile/swap"})
    mkdir((dir_ + sub).c_str(), 0700);
  std::ofstream(profile_ + "/gimprc")
      << "(show-welcome-dialog no)\n(swap-path \"" << profile_ << "/swap\")\n";
  const std::vector<unsigned char> bytes = read_file(plugin);
  if (bytes.empty())
    throw std::runtime_error("plug-in not built: " + plugin);
  const std::string exe =
      profile_ + "/plug-ins/coherence-shock/coherence-shock";
  write_file(exe, bytes);
  chmod(exe.c_str(), 0755);
}

Gimp3Session::~Gimp3Session() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  remove_tree(dir_);
}

void Gimp3Session::start(const std::string &interpreter,
                         const std::string &script,
                         const std::string &display) {
  const std::string batch = "--batch-interpreter=" + interpreter;
  const std::vector<std::string> argv =
      display.empty()
          ? std::vector<std::string>{"timeout",
                                     "-s",
                                     "KILL",
                                     "600",
                                     "gimp-console-3",
                                     "-i",
                                     "-n",
                                     "-f",
                                     batch,
                                     "-b",
                                     script,
                                     "--quit"}
          : std::vector<std::string>{"timeout", "-s", "KILL", "600",
                                     "gimp-3",  "-n", "-f",   "--no-splash",
                                     batch,     "-b", script, "--quit"};
  pid_ = spawn_redirected(argv, dir_ + "/gimp.out", dir_ + "/gimp.err", [&] {
    setenv("GIMP3_DIRECTORY", profile_.c_str(), 1);
    if (display.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", display.c_str(), 1);
  });
}

int Gimp3Session::wait() {
  int status = 0;
  if (pid_ > 0) {
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  out_ = read_text(dir_ + "/gimp.out");
  err_ = read_text(dir_ + "/gimp.err");
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 137)
    return -1;
  return WEXITSTATUS(status);
}
