// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/gimp3/gimp3_session.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/support/files.hpp"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static std::string read_text(const std::string &path) {
  const std::vector<unsigned char> b = read_file(path);
  return std::string(b.begin(), b.end());
}

// A new profile in dir/profile: no welcome dialog, swap inside it; known
// goes first in its gimprc.
static std::string make_profile(const std::string &dir,
                                const std::string &known = "") {
  const std::string profile = dir + "/profile";
  for (const char *sub : {"/profile", "/profile/plug-ins", "/profile/swap"})
    mkdir((dir + sub).c_str(), 0700);
  std::ofstream(profile + "/gimprc")
      << known << "(show-welcome-dialog no)\n(swap-path \"" << profile
      << "/swap\")\n";
  return profile;
}

// gimp-console-3 as found on PATH, named by the file it leads to and that
// file's time: "gimp-console-3.2-1789204391". Empty when it is not there.
static std::string gimp_install_key() {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    char real[PATH_MAX];
    struct stat st;
    if (!realpath((d + "/gimp-console-3").c_str(), real) ||
        stat(real, &st) != 0)
      continue;
    const std::string r = real;
    return r.substr(r.rfind('/') + 1) + "-" + std::to_string(st.st_mtime);
  }
  return "";
}

// The lines of a gimprc that GIMP wrote with which it tells, in its next
// session, that the language and the configuration are those it has met.
static std::string language_lines(const std::string &gimprc) {
  std::istringstream in(read_text(gimprc));
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("(prev-language ", 0) == 0 ||
        line.rfind("(config-version ", 0) == 0)
      out += line + "\n";
  return out;
}

// On a new profile GIMP asks each plug-in it has not met what it offers,
// GIMP's own 120-odd included: minutes of processor time in GIMP 3.2, where
// each of them starts GEGL, and far longer on a busy machine. GIMP keeps
// the answers in the profile's pluginrc and asks again only the plug-ins
// that are new or changed since, unless its language or version changed
// (which its gimprc records). So one session on a profile with no plug-in
// of ours makes the two for this GIMP install, kept in the user's cache
// folder and put into every new profile: each session then asks only our
// plug-in (a new file each time). Whoever comes first makes them while the
// others wait. Empty when they could not be made (the session then starts
// as on a new profile).
struct KnownPlugIns {
  std::vector<unsigned char> pluginrc;
  std::string gimprc;
};

static KnownPlugIns known_plug_ins() {
  const std::string key = gimp_install_key();
  const char *xdg = std::getenv("XDG_CACHE_HOME");
  const char *home = std::getenv("HOME");
  if (key.empty() || (!(xdg && *xdg) && !(home && *home)))
    return {};
  std::string cache = xdg && *xdg ? xdg : std::string(home) + "/.cache";
  mkdir(cache.c_str(), 0700);
  cache += "/coherence-shock-tests";
  mkdir(cache.c_str(), 0700);
  const std::string base = cache + "/" + key;
  const int lock =
      open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0)
    return {};
  flock(lock, LOCK_EX);
  KnownPlugIns known{read_file(base + ".pluginrc"),
                     read_text(base + ".gimprc")};
  if (known.pluginrc.empty() || known.gimprc.empty()) {
    const std::string dir = make_temp_dir("gimp3-plugins");
    const std::string profile = make_profile(dir);
    const pid_t pid = spawn_redirected(
        {"timeout", "-s", "KILL", "900", "gimp-console-3", "-i", "-n", "-f",
         "--batch-interpreter=plug-in-script-fu-eval", "-b", "(+ 1 1)",
         "--quit"},
        dir + "/gimp.out", dir + "/gimp.err",
        [&] { setenv("GIMP3_DIRECTORY", profile.c_str(), 1); });
    int status = 0;
    waitpid(pid, &status, 0);
    known = {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      known = {read_file(profile + "/pluginrc"),
               language_lines(profile + "/gimprc")};
      if (!known.pluginrc.empty() && !known.gimprc.empty()) {
        // Each file appears whole or not at all.
        write_file(base + ".gimprc.new",
                   std::vector<unsigned char>(known.gimprc.begin(),
                                              known.gimprc.end()));
        write_file(base + ".pluginrc.new", known.pluginrc);
        std::rename((base + ".gimprc.new").c_str(), (base + ".gimprc").c_str());
        std::rename((base + ".pluginrc.new").c_str(),
                    (base + ".pluginrc").c_str());
      }
    }
    remove_tree(dir);
  }
  flock(lock, LOCK_UN);
  close(lock);
  if (known.pluginrc.empty() || known.gimprc.empty())
    return {};
  return known;
}

std::string make_gimp3_profile(const std::string &dir) {
  const KnownPlugIns known = known_plug_ins();
  const std::string profile = make_profile(dir, known.gimprc);
  if (!known.pluginrc.empty())
    write_file(profile + "/pluginrc", known.pluginrc);
  return profile;
}

Gimp3Session::Gimp3Session(const std::string &plugin) {
  dir_ = make_temp_dir("gimp3-test");
  profile_ = make_gimp3_profile(dir_);
  mkdir((profile_ + "/plug-ins/coherence-shock").c_str(), 0700);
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
                                     "1800",
                                     "gimp-console-3",
                                     "-i",
                                     "-n",
                                     "-f",
                                     batch,
                                     "-b",
                                     script,
                                     "--quit"}
          : std::vector<std::string>{"timeout", "-s", "KILL", "1800",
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
