/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The C entry of the installed library on a tiny grey ramp. */
#include <filter/settings.h>
#include <filter/shock_raw.h>

#include <stdio.h>

int main(void) {
  unsigned char pixels[8 * 8];
  for (int i = 0; i < 64; ++i)
    pixels[i] = (unsigned char)(4 * i);
  shock_raw(pixels, 8, 8, 1, shock_settings[SHOCK_SIGMA].default_value,
            shock_settings[SHOCK_RHO].default_value, 1.0, NULL);
  printf("first pixel %d, last %d\n", pixels[0], pixels[63]);
  return 0;
}
