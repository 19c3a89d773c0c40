/* SPDX-License-Identifier: GPL-3.0-or-later */
/* SHA-256 (FIPS 180-4) of a byte buffer, for programs in plain C and the
 * tests. */
#ifndef SHOCK_TOOLS_SHA256_H
#define SHOCK_TOOLS_SHA256_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The digest of size bytes at data as 64 lower-case hex digits and a
 * terminating zero in hex (65 bytes). */
void sha256_hex(const unsigned char *data, size_t size, char hex[65]);

#ifdef __cplusplus
}
#endif

#endif
