// SPDX-License-Identifier: GPL-3.0-or-later
// The row kernels of one instruction set, as a table: filter/kernels_*.cpp
// each define one, and filter/isa.cpp calls through the chosen one.
#ifndef SHOCK_ROW_KERNELS_HPP
#define SHOCK_ROW_KERNELS_HPP

#include "filter/row_stages.hpp"
#include "filter/row_sums.hpp"

namespace coherence_shock::detail {

struct RowKernels {
  decltype(&detail::vertical_sums) vertical_sums;
  decltype(&detail::horizontal_pass) horizontal_pass;
  decltype(&detail::split_planes) split_planes;
  decltype(&detail::tensor_planes) tensor_planes;
  decltype(&detail::dominant_row) dominant_row;
  decltype(&detail::deriv_row) deriv_row;
  decltype(&detail::luma_planes) luma_planes;
  decltype(&detail::fill_erode) fill_erode;
  decltype(&detail::update_row) update_row;
  decltype(&detail::update_row_linked) update_row_linked;
};

extern const RowKernels row_kernels_baseline;
extern const RowKernels row_kernels_avx2;
extern const RowKernels row_kernels_avx512;

} // namespace coherence_shock::detail

// The table of the kernels in namespace detail::ns.
#define SHOCK_DEFINE_ROW_KERNELS(table, ns)                                    \
  namespace coherence_shock::detail {                                          \
  const RowKernels table = {&ns::vertical_sums, &ns::horizontal_pass,          \
                            &ns::split_planes,  &ns::tensor_planes,            \
                            &ns::dominant_row,  &ns::deriv_row,                \
                            &ns::luma_planes,   &ns::fill_erode,               \
                            &ns::update_row,    &ns::update_row_linked};       \
  }

#endif
