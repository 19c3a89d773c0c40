/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Stand-ins for the samples a filter cannot take; see stand_in.h. */

#include "plugin/common/stand_in.h"

#include <stdlib.h>
#include <string.h>

#include "filter/settings.h"

long long
shock_stand_in (float   *samples,
                size_t   n,
                float  **originals)
{
  long long count = 0;
  size_t    i;

  *originals = NULL;
  for (i = 0; i < n; i++)
    if (! shock_sample_ok (samples[i]))
      {
        if (! *originals)
          {
            /* Copied before the first change: the copy is the input. */
            *originals = malloc (n * sizeof (float));
            if (! *originals)
              return -1;
            memcpy (*originals, samples, n * sizeof (float));
          }
        samples[i] = samples[i] > 0 ? 1.0f : 0.0f;
        count++;
      }
  return count;
}

void
shock_restore_stood_in (float       *samples,
                        const float *originals,
                        size_t       n)
{
  size_t i;

  if (! originals)
    return;
  for (i = 0; i < n; i++)
    if (! shock_sample_ok (originals[i]))
      samples[i] = originals[i];
}
