// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/memory_budget.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace {

// A number from a one-value file such as the cgroup's memory.max; SIZE_MAX
// for "max" or when the file is absent.
std::size_t read_value(const char *path) {
  std::ifstream f(path);
  std::string word;
  if (!(f >> word) || word == "max")
    return SIZE_MAX;
  // stoull throws when the word is no number or is too large; both count as no limit.
  try {
    return std::size_t(std::stoull(word));
  } catch (...) {
    return SIZE_MAX;
  }
}

} // namespace

std::size_t available_memory() {
  std::size_t avail = SIZE_MAX;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long long kb;
  std::string unit;
  while (meminfo >> key >> kb) {
    // Takes the rest of the line, with or without a unit, so that the next key is read from the
    // start of a line.
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") {
      avail = std::size_t(kb) * 1024;
      break;
    }
  }
  const std::size_t max = read_value("/sys/fs/cgroup/memory.max");
  const std::size_t current = read_value("/sys/fs/cgroup/memory.current");
  // Usage can stand above the limit; the unsigned difference would then wrap to a huge number, so
  // 0 is taken instead.
  if (max != SIZE_MAX && current != SIZE_MAX)
    avail = std::min(avail, max > current ? max - current : 0);
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    avail = std::min(avail, std::size_t(rl.rlim_cur));
  return avail;
}

std::string memory_text(std::size_t bytes) {
  // Powers of 1024, as --memory-limit reads them.
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = double(bytes);
  int u = 0;
  // 1536 bytes become 1.5 KiB; the bound on u keeps it inside units.
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v,
                bytes == 1 ? "byte" : units[u]);
  return buf;
}

bool MemoryBudget::reserve(std::size_t bytes) {
  if (bytes > limit_)
    return false;
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [&] { return used_ + bytes <= limit_; });
  used_ += bytes;
  return true;
}

void MemoryBudget::release(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= bytes;
  }
  // Waiters want different amounts, so all are woken and each tests again whether its own request
  // fits; waking a single one could pick a file that is still too large.
  freed_.notify_all();
}
