// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/filter.hpp"

#include <cmath>
#include <cstdio>

namespace coherence_shock::detail {

void shock_print_lines(double fraction, void *user) {
  const int steps = static_cast<const ShockLines *>(user)->steps;
  // Before step i the fraction is i / steps, below 1; the end reports 1.
  if (fraction < 1.0) {
    std::printf("iteration: %d/%d\n", int(std::lround(fraction * steps)),
                steps);
  } else {
    std::printf("Shocking complete.\n");
    std::fflush(stdout);
  }
}

} // namespace coherence_shock::detail
