// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing a file durably and atomically: the new contents go to an unnamed
// temporary file in the target's folder (O_TMPFILE; where the file system
// has none, a file with a random name, created exclusively), and only a
// complete, synced file is linked in under a random name and renamed over
// the target. The first save into a folder removes the tool's own temporary
// files there that are more than a day old: regular files of the running
// user with a single name, never an input of the run.
#ifndef SHOCK_IMAGEIO_SAFE_FILE_HPP
#define SHOCK_IMAGEIO_SAFE_FILE_HPP

#include <cstddef>
#include <string>

// Writes all n bytes to fd, again after an interruption; throws
// std::runtime_error with the system's reason (a short write counts as a
// full disk).
void write_all(int fd, const void *data, std::size_t n);

class SafeFile {
public:
  // Creates the temporary file; throws std::runtime_error naming the target.
  explicit SafeFile(const std::string &target);
  // Removes the temporary file unless commit() succeeded.
  ~SafeFile();
  SafeFile(const SafeFile &) = delete;
  SafeFile &operator=(const SafeFile &) = delete;

  int fd() const { return fd_; }
  const std::string &target() const { return target_; }

  // Syncs the temporary file, gives it the target's mode (and owner where
  // allowed), links it in, renames it over the target and syncs the
  // folder. Throws
  // std::runtime_error naming the target; the target is then untouched.
  void commit();

private:
  void create_named();
  bool link_unnamed();

  std::string target_, dir_;
  std::string temp_; // the temporary file's name; empty while it has none
  int dirfd_ = -1, fd_ = -1;
  int slot_ = -1; // its slot for the signal handler while it has a name
};

// Marks a file that the stale temporary files' sweep must leave alone,
// whatever its name: each input, before the first save.
void keep_from_sweep(const std::string &path);

// SIGINT, SIGTERM, SIGHUP and SIGQUIT remove every named temporary file and
// end the process with 128 + the signal's number. SIGXFSZ is ignored, so that a
// file-size limit is an ordinary write error.
void install_signal_handlers();

#endif
