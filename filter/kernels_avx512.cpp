// SPDX-License-Identifier: GPL-3.0-or-later
// The row kernels for x86-64 processors with AVX-512 (the foundation set),
// with the hand-written AVX-512 row sums.
#include "filter/fast_simd.hpp"

#if SHOCK_X86_ISAS
#define SHOCK_ISA_NS isa_avx512
#define SHOCK_TARGET __attribute__((target("avx512f")))
#define SHOCK_AVX512_ROWS 1

#include "filter/row_kernels.hpp"
#include "filter/row_stages.cpp"
#include "filter/row_sums.cpp"

SHOCK_DEFINE_ROW_KERNELS(row_kernels_avx512, isa_avx512)
#endif
