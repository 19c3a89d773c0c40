/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Float samples that the filter cannot take (NaN, infinities, magnitudes
 * beyond SHOCK_MAX_MAGNITUDE: shock_sample_ok in filter/settings.h), where
 * the host cannot refuse them: a GIMP layer or a GEGL buffer may hold them.
 * Each is filtered as a stand-in, 0 (NaN, below the limit) or 1 (above),
 * and then given back its own value: it stays in its own pixel and moves
 * its neighbours no more than a black or white sample would. The GIMP 3
 * plug-in (through shock_host) and the GEGL operation both use this, so
 * they treat such samples the same. Plain C, for the operation. */
#ifndef SHOCK_STAND_IN_H
#define SHOCK_STAND_IN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives each of the n samples that shock_sample_ok refuses its stand-in
 * and returns how many there were. With at least one, *originals is a copy
 * of the samples as they were, for shock_restore_stood_in, which the caller
 * frees with free (); with none it is NULL. When that copy cannot be had,
 * returns -1 with the samples untouched and *originals NULL. */
long long shock_stand_in (float   *samples,
                          size_t   n,
                          float  **originals);

/* Puts the samples that were stood in for back in their places. */
void      shock_restore_stood_in (float       *samples,
                                  const float *originals,
                                  size_t       n);

#ifdef __cplusplus
}
#endif

#endif
