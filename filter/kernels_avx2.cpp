// SPDX-License-Identifier: GPL-3.0-or-later
// The row kernels for x86-64 processors with AVX2 (without FMA: the filter
// never fuses a multiply and an add).
#include "filter/fast_simd.hpp"

#if SHOCK_X86_ISAS
#define SHOCK_ISA_NS isa_avx2
#define SHOCK_TARGET __attribute__((target("avx2")))
#define SHOCK_VEC_BYTES 32

#include "filter/row_kernels.hpp"
#include "filter/row_stages.cpp"
#include "filter/row_sums.cpp"

SHOCK_DEFINE_ROW_KERNELS(row_kernels_avx2, isa_avx2)
#endif
