#include "cli/safe_file.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read once, before any thread starts: umask() can only be read by setting
// it, which would race with files other threads create.
const mode_t process_umask = [] {
  const mode_t m = umask(0);
  umask(m);
  return m;
}();

// The temporary files that exist right now, readable from a signal handler:
// a slot is filled before its file is created and emptied after the file is
// renamed or removed, so the handler never misses one.
struct TempSlot {
  std::atomic<int> used{0};
  int dirfd = -1;
  char name[40] = {};
};
constexpr int kSlots = 1100; // --jobs allows 1024 files at once
TempSlot slots[kSlots];

int claim_slot(int dirfd, const char *name) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    // 2 = being filled; the handler skips it until it becomes 1.
    if (slots[i].used.compare_exchange_strong(expected, 2)) {
      slots[i].dirfd = dirfd;
      std::strncpy(slots[i].name, name, sizeof slots[i].name - 1);
      slots[i].used.store(1);
      return i;
    }
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0)
    slots[slot].used.store(0);
}

extern "C" void remove_temporaries_and_exit(int sig) {
  for (TempSlot &s : slots)
    if (s.used.load() == 1)
      unlinkat(s.dirfd, s.name, 0);
  _exit(128 + sig);
}

std::string random_name() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[16];
  ssize_t got = getrandom(bytes, sizeof bytes, 0);
  if (got != ssize_t(sizeof bytes))
    throw std::runtime_error("no random numbers for a temporary name");
  std::string name = ".shock-filter-";
  for (unsigned char b : bytes)
    name += alphabet[b % 36];
  return name + ".tmp";
}

std::string errno_text(int e) { return std::strerror(e); }

} // namespace

SafeFile::SafeFile(const std::string &target) : target_(target) {
  const std::size_t slash = target.rfind('/');
  dir_ = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const int dirfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    throw std::runtime_error(target + ": cannot open its folder (" +
                             errno_text(errno) + ")");
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = random_name();
    slot_ = claim_slot(dirfd, temp_.c_str());
    fd_ = openat(dirfd, temp_.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int e = errno;
      release_slot(slot_);
      slot_ = -1;
      if (e != EEXIST) {
        close(dirfd);
        throw std::runtime_error(target +
                                 ": cannot create a file in its "
                                 "folder (" +
                                 errno_text(e) + ")");
      }
    }
  }
  if (fd_ < 0) {
    close(dirfd);
    throw std::runtime_error(target + ": no free temporary name in its folder");
  }
  if (slot_ < 0) { // more files at once than slots: never expected
    unlinkat(dirfd, temp_.c_str(), 0);
    close(fd_);
    close(dirfd);
    throw std::runtime_error(target + ": too many files open at once");
  }
}

SafeFile::~SafeFile() {
  if (slot_ < 0)
    return;
  const int dirfd = slots[slot_].dirfd;
  if (fd_ >= 0)
    close(fd_);
  unlinkat(dirfd, temp_.c_str(), 0);
  release_slot(slot_);
  close(dirfd);
}

void SafeFile::commit() {
  const int dirfd = slots[slot_].dirfd;
  const std::size_t slash = target_.rfind('/');
  const std::string base =
      slash == std::string::npos ? target_ : target_.substr(slash + 1);
  auto fail = [&](const char *what, int e) {
    throw std::runtime_error(target_ + ": " + what + " (" + errno_text(e) +
                             "); the file is left as it was");
  };

  // A file being replaced keeps its mode and, where allowed, its owner; a
  // symbolic link at the name is replaced, never followed.
  struct stat old;
  mode_t mode = 0666 & ~process_umask;
  if (fstatat(dirfd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd_, old.st_uid, old.st_gid) != 0)
      mode &= ~mode_t(S_ISUID | S_ISGID);
  }
  if (fchmod(fd_, mode) != 0)
    fail("cannot set the file's mode", errno);
  if (fsync(fd_) != 0)
    fail("could not be written to disk", errno);
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0)
    fail("could not be written to disk", errno);
  if (renameat(dirfd, temp_.c_str(), dirfd, base.c_str()) != 0)
    fail("could not be replaced by the new file", errno);
  release_slot(slot_);
  slot_ = -1;
  // The rename itself is made durable; a failure here no longer undoes it.
  fsync(dirfd);
  close(dirfd);
}

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = remove_temporaries_and_exit;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}
