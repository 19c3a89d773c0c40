/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The library's sRGB curve entries (shock_floats_to_perceptual and
 * shock_floats_to_linear in filter/shock_raw.h) over a sweep of float bit
 * patterns from 0 to 64 and their negatives, built for Linux and, with
 * MinGW, for Windows: prints the SHA-256 of each direction's floats, so
 * that the Windows DLL's curve (its own pow) can be compared with the
 * Linux library's, whose floats the tool writes and the Krita plug-in
 * takes on either system.
 *
 *   srgb_digest
 *
 * Exit status: 0 done, 1 failed. */
#include "filter/shock_raw.h"
#include "tools/sha256.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Every 97th bit pattern up to 64.0f (0x42800000): all exponents, and
 * mantissas spread across each. */
#define STRIDE 97u
#define END 0x42800000u

int main(void) {
  const size_t half = END / STRIDE + 1;
  const size_t n = 2 * half;
  float *linear = malloc(n * sizeof(float));
  float *perceptual = malloc(n * sizeof(float));
  if (!linear || !perceptual) {
    fprintf(stderr, "srgb_digest: out of memory\n");
    return 1;
  }
  for (size_t i = 0; i < half; ++i) {
    const unsigned int bits = (unsigned int)(i * STRIDE);
    memcpy(&linear[2 * i], &bits, sizeof(float));
    linear[2 * i + 1] = -linear[2 * i];
  }
  memcpy(perceptual, linear, n * sizeof(float));
  /* One channel: every sample is a colour. */
  const int to_perceptual = shock_floats_to_perceptual(perceptual, n, 1);
  const int to_linear = shock_floats_to_linear(linear, n, 1);
  if (to_perceptual || to_linear) {
    fprintf(stderr, "srgb_digest: %s\n",
            shock_status_message(to_perceptual ? to_perceptual : to_linear));
    return 1;
  }
  char hex[65];
  sha256_hex((const unsigned char *)perceptual, n * sizeof(float), hex);
  printf("to perceptual: %zu samples, %s\n", n, hex);
  sha256_hex((const unsigned char *)linear, n * sizeof(float), hex);
  printf("to linear: %zu samples, %s\n", n, hex);
  free(linear);
  free(perceptual);
  return 0;
}
