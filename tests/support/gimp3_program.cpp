/*
 * Searches PATH for an executable GIMP 3, trying each candidate name in all folders before the
 * next name, so the unversioned name wins even from a later folder.
 */
#include "tests/support/gimp3_program.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

std::string gimp3_program(bool console) {
  const std::string stem = console ? "gimp-console-3" : "gimp-3";
  const std::vector<std::string> names = {stem, stem + ".2", stem + ".0"};
  const char *path = std::getenv("PATH");
  for (const std::string &name : names) {
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry means the current folder.
      const std::string full = (dir.empty() ? "." : dir) + "/" + name;
      if (access(full.c_str(), X_OK) == 0)
        return full;
    }
  }
  throw std::runtime_error("no GIMP 3 in PATH: looked for " + names[0] + ", " +
                           names[1] + " and " + names[2]);
}
