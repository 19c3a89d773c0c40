// SPDX-License-Identifier: GPL-3.0-or-later
// The choice of the row kernels' instruction set, and the kernels' entries,
// which call through the chosen set's table.
#include "filter/isa.hpp"
#include "filter/fast_simd.hpp"
#include "filter/row_kernels.hpp"

#include <atomic>

namespace coherence_shock::detail {
namespace {

// Routes every row-kernel call through a table of function pointers picked by one process-wide
// atomic. The first use of that atomic asks the processor which sets it can run and stores the
// widest; force_isa can replace it later. A set without a table in this build yields null here,
// which isa_supported turns into a refusal, so the stored set has a table.
const RowKernels *table_of(Isa isa) {
  switch (isa) {
#if SHOCK_X86_ISAS
  case Isa::avx512:
    return &row_kernels_avx512;
  case Isa::avx2:
    return &row_kernels_avx2;
#endif
  case Isa::baseline:
    return &row_kernels_baseline;
  default:
    return nullptr;
  }
}

// Relies on kIsas being ordered narrowest first: the last supported entry wins, and baseline
// remains if no other passes.
Isa widest_supported() {
  Isa widest = Isa::baseline;
  for (Isa isa : kIsas)
    if (isa_supported(isa))
      widest = isa;
  return widest;
}

// The chosen set, settled on first use (every caller sees one choice).
std::atomic<Isa> &chosen() {
  static std::atomic<Isa> isa{widest_supported()};
  return isa;
}

// The dereference needs no null test because both writers of the choice, widest_supported and
// force_isa, admit supported sets only. Relaxed order is enough: the tables are constants, so the
// atomic publishes no other data.
const RowKernels &kernels() {
  return *table_of(chosen().load(std::memory_order_relaxed));
}

} // namespace

const char *isa_name(Isa isa) {
  switch (isa) {
  case Isa::avx512:
    return "avx512";
  case Isa::avx2:
    return "avx2";
  default:
    return "baseline";
  }
}

bool isa_supported(Isa isa) {
  // Must come first: on a build without the x86 tables, the wider sets are refused here and the
  // final return is reached by baseline alone.
  if (!table_of(isa))
    return false;
#if SHOCK_X86_ISAS
  // The processor's and the operating system's answer (the wide registers
  // saved on a switch), once.
  static const bool avx2 =
      (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  // Initialised after avx2 above, whose initialiser has already run __builtin_cpu_init.
  static const bool avx512 = __builtin_cpu_supports("avx512f") != 0;
  if (isa == Isa::avx2)
    return avx2;
  if (isa == Isa::avx512)
    return avx512;
#endif
  return true;
}

Isa active_isa() { return chosen().load(std::memory_order_relaxed); }

bool force_isa(Isa isa) {
  if (!isa_supported(isa))
    return false;
  // Takes effect at the next kernel call, since each entry below loads the choice afresh; rows
  // already being computed finish with the old set.
  chosen().store(isa, std::memory_order_relaxed);
  return true;
}

void vertical_sums(const float *const *rows, int nout, const float *weights,
                   int taps, std::size_t len, float *const *outs) {
  kernels().vertical_sums(rows, nout, weights, taps, len, outs);
}

void horizontal_pass(const float *row, int w, int nc,
                     const std::vector<float> &k, float *padded,
                     const float **taps, float *out, const Ahead &ahead) {
  kernels().horizontal_pass(row, w, nc, k, padded, taps, out, ahead);
}

void split_planes(const float *src, int w, int nc, int m, float *out) {
  kernels().split_planes(src, w, nc, m, out);
}

void tensor_planes(const float *up, const float *mid, const float *down, int w,
                   int m, float *t11, float *t12, float *t22) {
  kernels().tensor_planes(up, mid, down, w, m, t11, t12, t22);
}

void dominant_row(const float *t11, const float *t12, const float *t22, int w,
                  float *ex, float *ey) {
  kernels().dominant_row(t11, t12, t22, w, ex, ey);
}

void deriv_row(const float *up, const float *mid, const float *down,
               const float *ex, const float *ey, int w, int m, float *v) {
  kernels().deriv_row(up, mid, down, ex, ey, w, m, v);
}

void luma_planes(const float *s, std::size_t plane, float *out) {
  kernels().luma_planes(s, plane, out);
}

void fill_erode(const float *v, int w, int nc, int *erode) {
  kernels().fill_erode(v, w, nc, erode);
}

void update_row(const float *up, const float *mid, const float *down,
                const int *erode, std::size_t len, std::size_t nc, double dt,
                const float *next, float *out) {
  kernels().update_row(up, mid, down, erode, len, nc, dt, next, out);
}

void update_row_linked(const LinkedRows &r, const float *v, int w, int nc,
                       double dt, float *out) {
  kernels().update_row_linked(r, v, w, nc, dt, out);
}

} // namespace coherence_shock::detail
