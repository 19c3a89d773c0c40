// Replacing a file durably and atomically: the new contents go to a
// temporary file with a random name in the target's folder, created
// exclusively, and only a complete, synced file is renamed over the target.
#ifndef SHOCK_CLI_SAFE_FILE_HPP
#define SHOCK_CLI_SAFE_FILE_HPP

#include <string>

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
  // allowed), renames it over the target and syncs the folder. Throws
  // std::runtime_error naming the target; the target is then untouched.
  void commit();

private:
  std::string target_, dir_, temp_;
  int fd_ = -1;
  int slot_ = -1;
};

// SIGINT, SIGTERM and SIGHUP remove every temporary file still open and end
// the process with 128 + the signal's number. SIGXFSZ is ignored, so that a
// file-size limit is an ordinary write error.
void install_signal_handlers();

#endif
