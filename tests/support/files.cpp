// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <stdexcept>

std::string make_temp_dir(const std::string &prefix) {
  const char *tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, or the folder would land in the root.
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy with its own terminator.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return buf.data();
}

static int remove_entry(const char *path, const struct stat *, int,
                        struct FTW *) {
  return ::remove(path);
}

void remove_tree(const std::string &path) {
  // FTW_DEPTH hands over a folder after its contents, so it is empty when removed; FTW_PHYS
  // reports symbolic links themselves instead of following them out of the tree.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path,
                const std::vector<unsigned char> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()),
          std::streamsize(bytes.size()));
  // A failed open also leaves the stream failed, so this one check covers opening and writing.
  if (!f)
    throw std::runtime_error("cannot write " + path);
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f),
                                    std::istreambuf_iterator<char>());
}
