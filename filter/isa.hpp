// SPDX-License-Identifier: GPL-3.0-or-later
// Which instruction set the fast path's row kernels run. On x86-64 each
// kernel exists for the baseline (SSE2), AVX2 and AVX-512, and the widest
// one the processor (and its operating system) supports is chosen once, on
// first use; elsewhere only the baseline exists. All of them give the same
// bytes.
#ifndef SHOCK_ISA_HPP
#define SHOCK_ISA_HPP

namespace coherence_shock::detail {

enum class Isa { baseline, avx2, avx512 };

// Every set, narrowest first.
constexpr Isa kIsas[] = {Isa::baseline, Isa::avx2, Isa::avx512};

// "baseline", "avx2" or "avx512".
const char *isa_name(Isa isa);

// Whether this build has kernels for isa and the processor can run them.
bool isa_supported(Isa isa);

// The set the kernels run now.
Isa active_isa();

// Runs isa's kernels from now on, for tests that check every set and for
// the bench; false, changing nothing, when isa is not supported. Not to be
// called while a filter runs.
bool force_isa(Isa isa);

} // namespace coherence_shock::detail

#endif
