// SPDX-License-Identifier: GPL-3.0-or-later
// How the fast path's loops are compiled. The row kernels (filter/row_sums.cpp,
// filter/row_stages.cpp) are compiled once per instruction set that matters,
// each into a namespace of its own (filter/kernels_*.cpp), and one set is
// chosen at run time (filter/isa.hpp). The functions that hold the hot loops
// are marked SHOCK_TARGET, which each of those files defines as its set's
// target attribute; everything else, the inline helpers they call included,
// keeps the compiler's default target, so that no out-of-line copy a program
// shares can need a wider unit than the processor has. Every set performs the
// same IEEE operations on each lane. A few row sums also have hand-written
// AVX-512 forms, each next to the portable loop it must equal.
#ifndef SHOCK_FAST_SIMD_HPP
#define SHOCK_FAST_SIMD_HPP

#include <cstddef>

// The AVX2 and AVX-512 forms exist on x86-64 only, with any compiler that
// takes GCC's target attribute and __builtin_cpu_supports (GCC, clang,
// MinGW); other processors (Arm, WebAssembly) have the portable loops alone.
#if defined(__x86_64__) && defined(__GNUC__)
#define SHOCK_X86_ISAS 1
#include <immintrin.h>
#else
#define SHOCK_X86_ISAS 0
#endif

namespace coherence_shock::detail {

// Sixteen floats, added and multiplied lane by lane with the IEEE
// operations of a scalar float; unaligned loads and stores.
typedef float Vec __attribute__((vector_size(64), aligned(4)));
const std::size_t kLanes = 16;

} // namespace coherence_shock::detail

#endif
