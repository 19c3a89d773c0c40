// SPDX-License-Identifier: GPL-3.0-or-later
// The row kernels for any processor: the portable loops for the compiler's
// default target (SSE2 on x86-64, NEON on Arm, SIMD128 in WebAssembly).
#define SHOCK_ISA_NS isa_baseline
#define SHOCK_TARGET
#if defined(__x86_64__)
#define SHOCK_VEC_BYTES 16
#endif

#include "filter/row_kernels.hpp"
#include "filter/row_stages.cpp"
#include "filter/row_sums.cpp"

SHOCK_DEFINE_ROW_KERNELS(row_kernels_baseline, isa_baseline)
