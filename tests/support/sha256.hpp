// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SHOCK_TEST_SHA256_HPP
#define SHOCK_TEST_SHA256_HPP

#include <cstddef>
#include <string>

// Lower-case hex SHA-256 digest of a block of bytes.
std::string sha256_hex(const void *data, std::size_t size);

#endif
