// SPDX-License-Identifier: GPL-3.0-or-later
// One place between two threads of a batch: the producer puts an item, the
// consumer takes it and says when it is done with it. The producer waits for
// the place to be empty (or the item done) before making the next one, so
// that at most one image waits between two stages and memory stays bounded.
#ifndef SHOCK_CLI_HANDOFF_HPP
#define SHOCK_CLI_HANDOFF_HPP

#include <condition_variable>
#include <mutex>
#include <utility>

template <typename T> class Handoff {
public:
  // Waits until the consumer has taken the item put last.
  void wait_taken() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !full_; });
  }
  // Waits until the consumer is done with every item put.
  void wait_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !full_ && !busy_; });
  }
  // Puts an item once the place is empty.
  void put(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !full_; });
    item_ = std::move(item);
    full_ = true;
    changed_.notify_all();
  }
  // No more items: take() returns false once the place is empty.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Waits for an item; false when closed and empty. The consumer then calls
  // done() once it is finished with the item.
  bool take(T &item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return full_ || closed_; });
    if (!full_)
      return false;
    item = std::move(item_);
    item_ = T();
    full_ = false;
    busy_ = true;
    changed_.notify_all();
    return true;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    changed_.notify_all();
  }

private:
  T item_{};
  bool full_ = false, busy_ = false, closed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

#endif
