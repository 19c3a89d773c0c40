// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/safe_file.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Read once, before any thread starts: umask() can only be read by setting
// it, which would race with files other threads create.
const mode_t process_umask = [] {
  const mode_t m = umask(0);
  umask(m);
  return m;
}();

// The named temporary files that exist right now, readable from a signal
// handler: a slot is filled before its name is created and emptied after the
// file is renamed or removed, so the handler never misses one.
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

const char kTempPrefix[] = ".shock-filter-";
const char kTempSuffix[] = ".tmp";
const std::size_t kTempRandom = 16;

std::string random_name() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kTempRandom];
  ssize_t got = getrandom(bytes, sizeof bytes, 0);
  if (got != ssize_t(sizeof bytes))
    throw std::runtime_error("no random numbers for a temporary name");
  std::string name = kTempPrefix;
  for (unsigned char b : bytes)
    name += alphabet[b % 36];
  return name + kTempSuffix;
}

// A name random_name() could have given.
bool is_temp_name(const char *name) {
  const std::size_t prefix = sizeof kTempPrefix - 1;
  const std::size_t suffix = sizeof kTempSuffix - 1;
  if (std::strlen(name) != prefix + kTempRandom + suffix ||
      std::strncmp(name, kTempPrefix, prefix) != 0 ||
      std::strcmp(name + prefix + kTempRandom, kTempSuffix) != 0)
    return false;
  for (std::size_t i = prefix; i < prefix + kTempRandom; ++i)
    if (!std::islower((unsigned char)name[i]) &&
        !std::isdigit((unsigned char)name[i]))
      return false;
  return true;
}

// A temporary file gets a name only on a file system without unnamed files,
// or for the moment between its link and its rename; SIGKILL (the
// out-of-memory killer, a batch system's kill after its grace time) can
// still leave one behind. The first save into a folder removes the tool's
// temporary files there that have not been written to for a day: a save
// writes its file from start to end without pause, far quicker than that.
// Only what this tool could have left is removed: a regular file with one
// name, owned by the user running it (in a shared folder, root's run must
// not remove another user's file), and never a file the run reads.
std::mutex sweep_mutex;
std::set<std::pair<dev_t, ino_t>> swept, kept;

void remove_stale_temporaries(int dirfd) {
  struct stat dir;
  if (fstat(dirfd, &dir) != 0)
    return;
  std::set<std::pair<dev_t, ino_t>> inputs;
  {
    std::lock_guard<std::mutex> lock(sweep_mutex);
    if (!swept.emplace(dir.st_dev, dir.st_ino).second)
      return;
    inputs = kept;
  }
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (fd >= 0)
      close(fd);
    return;
  }
  const time_t day_ago = time(nullptr) - 24 * 60 * 60;
  while (const dirent *e = readdir(d)) {
    struct stat st;
    if (is_temp_name(e->d_name) &&
        fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
        st.st_mtime < day_ago && !inputs.count({st.st_dev, st.st_ino}))
      unlinkat(dirfd, e->d_name, 0);
  }
  closedir(d);
}

std::string errno_text(int e) { return std::strerror(e); }

// For tests only: SHOCK_FILTER_TEST_PAUSE=WHERE:DIR holds every save at
// WHERE ("saving": the contents written, nothing in place yet; "written":
// just renamed into place), having made DIR/WHERE-NAME (NAME: the target's
// last component), until the test removes that mark or makes DIR/go. A test
// then signals or cancels the tool at a known point, however fast the
// machine is.
void test_pause(const char *where, const std::string &target) {
  static const char *const setting = std::getenv("SHOCK_FILTER_TEST_PAUSE");
  const std::size_t n = std::strlen(where);
  if (!setting || std::strncmp(setting, where, n) != 0 || setting[n] != ':')
    return;
  const std::string dir = setting + n + 1;
  const std::string mark =
      dir + "/" + where + "-" + target.substr(target.rfind('/') + 1);
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0)
    close(fd);
  while (access(mark.c_str(), F_OK) == 0 &&
         access((dir + "/go").c_str(), F_OK) != 0)
    usleep(10000);
}

} // namespace

SafeFile::SafeFile(const std::string &target) : target_(target) {
  const std::size_t slash = target.rfind('/');
  dir_ = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  dirfd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_ < 0)
    throw std::runtime_error(target + ": cannot open its folder (" +
                             errno_text(errno) + ")");
  remove_stale_temporaries(dirfd_);
  // An unnamed file in the target's folder: whatever ends the process, the
  // kernel removes it. It gets a name only at the commit.
  fd_ = openat(dirfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0)
    return;
  // The file system has no unnamed files (or refused one): a named file,
  // created exclusively. Its error is the one reported.
  create_named();
}

void SafeFile::create_named() {
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = random_name();
    slot_ = claim_slot(dirfd_, temp_.c_str());
    fd_ = openat(dirfd_, temp_.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int e = errno;
      release_slot(slot_);
      slot_ = -1;
      temp_.clear();
      if (e != EEXIST) {
        close(dirfd_);
        throw std::runtime_error(target_ +
                                 ": cannot create a file in its "
                                 "folder (" +
                                 errno_text(e) + ")");
      }
    }
  }
  if (fd_ < 0) {
    close(dirfd_);
    throw std::runtime_error(target_ +
                             ": no free temporary name in its folder");
  }
  if (slot_ < 0) { // more files at once than slots: never expected
    unlinkat(dirfd_, temp_.c_str(), 0);
    close(fd_);
    close(dirfd_);
    throw std::runtime_error(target_ + ": too many files open at once");
  }
}

// Gives the unnamed file a temporary name in its folder, from which the
// rename replaces the target atomically (a link cannot replace a name).
bool SafeFile::link_unnamed() {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = random_name();
    slot_ = claim_slot(dirfd_, temp_.c_str());
    if (slot_ < 0) {
      errno = EMFILE;
      return false;
    }
    // Through /proc, as any user may; without /proc only with the right to
    // link a descriptor (CAP_DAC_READ_SEARCH).
    int linked = linkat(AT_FDCWD, proc.c_str(), dirfd_, temp_.c_str(),
                        AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT)
      linked = linkat(fd_, "", dirfd_, temp_.c_str(), AT_EMPTY_PATH);
    if (linked == 0)
      return true;
    const int e = errno;
    release_slot(slot_);
    slot_ = -1;
    temp_.clear();
    errno = e;
    if (e != EEXIST)
      return false;
  }
  errno = EEXIST;
  return false;
}

SafeFile::~SafeFile() {
  if (fd_ >= 0)
    close(fd_);
  if (slot_ >= 0) {
    unlinkat(dirfd_, temp_.c_str(), 0);
    release_slot(slot_);
  }
  if (dirfd_ >= 0)
    close(dirfd_);
}

void SafeFile::commit() {
  const std::size_t slash = target_.rfind('/');
  const std::string base =
      slash == std::string::npos ? target_ : target_.substr(slash + 1);
  auto fail = [&](const char *what, int e) {
    throw std::runtime_error(target_ + ": " + what + " (" + errno_text(e) +
                             "); the file is left as it was");
  };

  // A file being replaced keeps its mode and, where allowed, its owner; a
  // symbolic link at the name is replaced, never followed.
  test_pause("saving", target_);
  struct stat old;
  mode_t mode = 0666 & ~process_umask;
  if (fstatat(dirfd_, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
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
  if (temp_.empty() && !link_unnamed())
    fail("could not be given a name in its folder", errno);
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0)
    fail("could not be written to disk", errno);
  if (renameat(dirfd_, temp_.c_str(), dirfd_, base.c_str()) != 0)
    fail("could not be replaced by the new file", errno);
  release_slot(slot_);
  slot_ = -1;
  // The rename itself is made durable; a failure here no longer undoes it.
  fsync(dirfd_);
  test_pause("written", target_);
}

void keep_from_sweep(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return;
  std::lock_guard<std::mutex> lock(sweep_mutex);
  kept.emplace(st.st_dev, st.st_ino);
}

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = remove_temporaries_and_exit;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaction(sig, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

void write_all(int fd, const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      throw std::runtime_error(std::strerror(w < 0 ? errno : ENOSPC));
    p += w;
    n -= std::size_t(w);
  }
}
