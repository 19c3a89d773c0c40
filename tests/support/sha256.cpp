#include "tests/support/sha256.hpp"

#include <glib.h>

#include <stdexcept>

std::string sha256_hex(const void *data, std::size_t size) {
  GChecksum *checksum = g_checksum_new(G_CHECKSUM_SHA256);
  if (!checksum)
    throw std::runtime_error("GLib offers no SHA-256 checksum");
  // g_checksum_update takes a signed length: feed large blocks in parts.
  const guchar *bytes = static_cast<const guchar *>(data);
  const std::size_t part = std::size_t(1) << 30;
  for (std::size_t done = 0; done < size; done += part)
    g_checksum_update(checksum, bytes + done,
                      gssize(size - done < part ? size - done : part));
  const std::string hex = g_checksum_get_string(checksum);
  g_checksum_free(checksum);
  return hex;
}
