// SPDX-License-Identifier: GPL-3.0-or-later
// The memory the images being filtered at once may take together: by
// default what the system says is available, or the --memory-limit given.
#ifndef SHOCK_CLI_MEMORY_BUDGET_HPP
#define SHOCK_CLI_MEMORY_BUDGET_HPP

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

// What this process may still use: the smallest of the system's available
// memory, the cgroup's remaining limit and the address-space limit.
std::size_t available_memory();

// "1.5 GiB" and the like: powers of 1024, as --memory-limit reads sizes.
std::string memory_text(std::size_t bytes);

class MemoryBudget {
public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  // False when bytes exceed the whole limit; otherwise waits until other
  // files leave room, then takes it.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes);

private:
  std::size_t limit_, used_ = 0;
  std::mutex mutex_;
  std::condition_variable freed_;
};

#endif
