#include "tests/gimp/gimp_session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static std::string read_text(const std::string &path) {
  std::vector<unsigned char> b = read_file(path);
  return std::string(b.begin(), b.end());
}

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
    const std::string name = exe.substr(exe.rfind('/') + 1);
    const std::string folder = dir_ + "/plug-ins/" + name;
    mkdir(folder.c_str(), 0700);
    const std::vector<unsigned char> bytes = read_file(exe);
    if (bytes.empty())
      throw std::runtime_error("plug-in not built: " + exe);
    write_file(folder + "/" + name, bytes);
    chmod((folder + "/" + name).c_str(), 0755);
  }
}

GimpSession::~GimpSession() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  remove_tree(dir_);
}

void GimpSession::start(const std::string &script, const std::string &display,
                        const std::vector<std::string> &env) {
  const std::string out_path = dir_ + "/batch.out",
                    err_path = dir_ + "/batch.err";
  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setenv("GIMP2_DIRECTORY", dir_.c_str(), 1);
    for (const std::string &e : env)
      putenv(const_cast<char *>(e.c_str()));
    if (display.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", display.c_str(), 1);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // gimp-console never exits on its own after a failed batch: the time
    // limit ends it.
    execlp("timeout", "timeout", "-s", "KILL", "900", "gimp-console-2.10", "-i",
           "-d", "-f", "--batch-interpreter=plug-in-script-fu-eval", "-b",
           script.c_str(), "-b", "(gimp-quit 0)", (char *)nullptr);
    _exit(127);
  }
}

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
  return out_.find("batch command executed successfully") !=
             std::string::npos ||
         err_.find("batch command executed successfully") != std::string::npos;
}

Xvfb::Xvfb() {
  for (int n = 90; n < 190; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (access(lock.c_str(), F_OK) == 0)
      continue;
    display_ = ":" + std::to_string(n);
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", (char *)nullptr);
      _exit(127);
    }
    // Ready once its socket is there.
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    for (int i = 0; i < 100; ++i) {
      if (access(sock.c_str(), F_OK) == 0)
        return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  throw std::runtime_error("could not start Xvfb");
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}
