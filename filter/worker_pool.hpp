// SPDX-License-Identifier: GPL-3.0-or-later
// The fast path's worker threads, started once per process and kept.
#ifndef SHOCK_WORKER_POOL_HPP
#define SHOCK_WORKER_POOL_HPP

#include <functional>

namespace coherence_shock::detail {

// Runs job(b) for b in [0, n), job(0) on the calling thread and the others
// on the workers, and returns when all are done. One call runs at a time;
// concurrent callers take turns.
void run_on_workers(int n, const std::function<void(int)> &job);

} // namespace coherence_shock::detail

#endif
