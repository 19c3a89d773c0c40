// SPDX-License-Identifier: GPL-3.0-or-later
// The references the tests hold the product to, built from the core's plain
// routines: none of them is part of the library.
#ifndef SHOCK_TEST_REFERENCE_HPP
#define SHOCK_TEST_REFERENCE_HPP

#include "filter/filter.hpp"

using coherence_shock::detail::Evolution;
using coherence_shock::detail::Image;

// A progress function without a user pointer, as shock_raw takes it.
typedef void (*ShockProgress)(double fraction);

// The plain routines over unlinked channels for steps of dt, reporting to a
// plain function; without one they print shock_raw's lines: one before each
// step and one at the end.
Image shock_enhance(const Image &image, double dt, int steps, double sigma,
                    double rho, ShockProgress progress);

// shock_raw computed by the plain routines, with its "dt:" line and its
// step lines: the reference for the fast path's bytes and diagnostics.
void shock_raw_reference(unsigned char *buffer, int width, int height,
                         int channels, double sigma, double rho, double time,
                         ShockProgress progress);

// The fast path (shock_evolve) on a copy.
Image shock_enhance_fast(const Image &image, const Evolution &e, int threads);

#endif
