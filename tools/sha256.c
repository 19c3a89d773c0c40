/* SPDX-License-Identifier: GPL-3.0-or-later */
#include "tools/sha256.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Hashes a buffer held wholly in memory. sha256_hex passes each full 64-byte chunk to block, which
   folds it into the eight-word state, then pads the remainder in a stack buffer and runs one or
   two more blocks. Chunks must go in order, since each starts from the state the last one left. */
static const uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* n must stay within 1 to 31, as a shift by 32 is undefined; the calls here use 2 to 25. */
static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void block(uint32_t h[8], const unsigned char *p) {
  uint32_t w[64], a[8];
  /* Assembles big-endian words byte by byte, so the result does not depend on the host's byte
     order or on p's alignment. */
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 |
           (uint32_t)p[4 * i + 2] << 8 | (uint32_t)p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 =
        rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 =
        rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  memcpy(a, h, sizeof a);
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = rotr(a[4], 6) ^ rotr(a[4], 11) ^ rotr(a[4], 25);
    const uint32_t ch = (a[4] & a[5]) ^ (~a[4] & a[6]);
    const uint32_t t1 = a[7] + s1 + ch + k[i] + w[i];
    const uint32_t s0 = rotr(a[0], 2) ^ rotr(a[0], 13) ^ rotr(a[0], 22);
    const uint32_t maj = (a[0] & a[1]) ^ (a[0] & a[2]) ^ (a[1] & a[2]);
    /* Moves seven words up one place and drops the old a[7], which t1 already includes. t1, s0 and
       maj must be computed before this, from the unshifted words. */
    memmove(a + 1, a, 7 * sizeof a[0]);
    a[4] += t1;
    a[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; ++i)
    h[i] += a[i];
}

void sha256_hex(const unsigned char *data, size_t size, char hex[65]) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t done = 0;
  for (; size - done >= 64; done += 64)
    block(h, data + done);
  /* The rest, the 0x80 marker, zeros and the length in bits. */
  unsigned char tail[128] = {0};
  const size_t rest = size - done;
  memcpy(tail, data + done, rest);
  tail[rest] = 0x80;
  /* The marker and the 8-byte length need 9 bytes: a rest of 55 just fills one block (55 + 1 + 8 =
     64), while 56 takes two. */
  const size_t n = rest < 56 ? 64 : 128;
  const uint64_t bits = (uint64_t)size * 8;
  for (int i = 0; i < 8; ++i)
    tail[n - 1 - i] = (unsigned char)(bits >> (8 * i));
  block(h, tail);
  if (n == 128)
    block(h, tail + 64);
  /* Each call writes eight digits and a zero that the next call overwrites; the last zero lands in
     hex[64]. */
  for (int i = 0; i < 8; ++i)
    snprintf(hex + 8 * i, 9, "%08x", (unsigned)h[i]);
}
