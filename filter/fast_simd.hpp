// SPDX-License-Identifier: GPL-3.0-or-later
// How the fast path's loops are compiled. The hot loops are cloned for the
// widest vector unit the processor has (target_clones, chosen when the
// program loads); every clone performs the same IEEE operations on each
// lane. A few row sums also have hand-written AVX-512 forms, each next to
// the portable loop it must equal.
#ifndef SHOCK_FAST_SIMD_HPP
#define SHOCK_FAST_SIMD_HPP

#include <cstddef>

// target_clones needs the loader's indirect functions, which the sanitizers'
// interceptors do not take; the AVX-512 kernels are plain functions and are
// kept in every build, so the sanitizers check them too.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SHOCK_AVX512_ROWS 1
#include <immintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&         \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SHOCK_CLONES                                                           \
  __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define SHOCK_CLONES
#endif

namespace coherence_shock::detail {

// Sixteen floats, added and multiplied lane by lane with the IEEE
// operations of a scalar float; unaligned loads and stores.
typedef float Vec __attribute__((vector_size(64), aligned(4)));
const std::size_t kLanes = 16;

} // namespace coherence_shock::detail

#endif
