// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/worker_pool.hpp"
#include "filter/filter.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace coherence_shock::detail {
namespace {

// Worker threads that live for the whole process: a step hands each of them
// a band and waits for all. One step runs at a time; concurrent callers take
// turns step by step.
class Workers {
public:
  static Workers &get() {
#ifdef _WIN32
    // Windows ends the other threads before a DLL's static objects are
    // destroyed, and joining them then never returns: the workers last as
    // long as the process, and so does the library they run in (pinned, so
    // that unloading it cannot take the code from under them).
    static Workers *const workers = [] {
      HMODULE self;
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&Workers::get), &self);
      return new Workers;
    }();
    return *workers;
#else
    static Workers workers;
    return workers;
#endif
  }

  // Runs job(b) for b in [0, n): band 0 on the calling thread.
  void run(int n, const std::function<void(int)> &job) {
    if (getpid() != owner_) {
      // A child forked after the workers started: they stayed in the parent
      // (and so may the state of its locks), so the bands run here.
      for (int b = 0; b < n; ++b)
        job(b);
      return;
    }
    std::lock_guard<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (int(threads_.size()) < n - 1) {
      // A new worker starts from the generation before this step's, so it
      // takes this step's band however late it starts.
      const int id = int(threads_.size()) + 1;
      const unsigned long seen = generation_;
      threads_.emplace_back([this, id, seen] { serve(id, seen); });
    }
    job_ = job;
    bands_ = n;
    pending_ = n - 1;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    job(0);
    lock.lock();
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

  ~Workers() {
    if (getpid() != owner_) {
      // The threads are the parent's: let go of their handles unjoined.
      for (std::thread &t : threads_)
        new std::thread(std::move(t));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
      t.join();
  }

private:
  Workers() : owner_(getpid()) {}

  void serve(int id, unsigned long seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_)
        return;
      seen = generation_;
      if (id >= bands_)
        continue;
      lock.unlock();
      job_(id);
      lock.lock();
      if (--pending_ == 0)
        done_.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex turn_, mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  std::function<void(int)> job_;
  int bands_ = 0, pending_ = 0;
  unsigned long generation_ = 0;
  bool stop_ = false;
};

} // namespace

void run_on_workers(int n, const std::function<void(int)> &job) {
  Workers::get().run(n, job);
}

void shock_parallel(std::size_t n, int threads,
                    const std::function<void(std::size_t, std::size_t)> &work) {
  // Pieces of at least a quarter of a million items, so that a small job
  // does not wake the workers for nothing.
  const std::size_t most = n / 262144 + 1;
  const int parts =
      int(std::min<std::size_t>(std::size_t(thread_count(threads)), most));
  if (parts <= 1)
    return work(0, n);
  auto piece = [&](int b) {
    work(n / parts * b + std::min<std::size_t>(b, n % parts),
         n / parts * (b + 1) + std::min<std::size_t>(b + 1, n % parts));
  };
  run_on_workers(parts, piece);
}

} // namespace coherence_shock::detail

int coherence_shock::thread_count(int threads) {
  if (threads > 0)
    return threads;
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? int(n) : 1;
}
