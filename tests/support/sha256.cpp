// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/sha256.hpp"

// The tests share the digest of the C tools (tools/sha256.c), written out
// there so that neither needs a library for it: the same code runs in the
// native, clang and cross-compiled builds.
#include "tools/sha256.h"

std::string sha256_hex(const void *data, std::size_t size) {
  char hex[65];
  sha256_hex(static_cast<const unsigned char *>(data), size, hex);
  return hex;
}
