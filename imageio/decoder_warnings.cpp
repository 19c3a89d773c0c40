// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/decoder_warnings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// libjpeg's and libpng's words for image data that is missing or wrong,
// and any decoder's "truncated". Lower case.
const char *const kDamage[] = {
    "premature end",       // no more data, or a scan ends early
    "corrupt jpeg data",   // entropy-coded data (but see kHarmless)
    "bad huffman code",    // corrupt data
    "bad arithmetic code", // corrupt data
    "instead of rst",      // a restart marker lost
    "invalid sos parameters",
    "inconsistent progression sequence",
    "too many scanlines",
    "not enough image data", // PNG
    "truncated",             // any decoder
    "read error",
    "error in tile", // libvips: a region failed to decode
};

// Reported as "corrupt data" by libjpeg, yet with every sample decoded: an
// ICC profile chunk that does not add up (the profile is then left out).
const char *const kHarmless[] = {"bad icc marker"};

// Stray bytes; harmless only as the header's padding.
const char kPadding[] = "extraneous bytes before marker";

std::string lower(const std::string &s) {
  std::string l = s;
  for (char &c : l)
    c = char(std::tolower((unsigned char)c));
  return l;
}

bool contains_any(const std::string &line, const char *const *begin,
                  const char *const *end) {
  return std::any_of(begin, end, [&](const char *w) {
    return line.find(w) != std::string::npos;
  });
}

} // namespace

bool harmless_warning(const std::string &line, int harmless_padding) {
  const std::string l = lower(line);
  return (harmless_padding > 0 && l.find(kPadding) != std::string::npos) ||
         contains_any(l, std::begin(kHarmless), std::end(kHarmless));
}

std::string damage_in(const std::vector<std::string> &lines,
                      int harmless_padding) {
  long jpeg_warnings = 0;
  std::string first;
  for (const std::string &line : lines) {
    const std::string l = lower(line);
    static const char count[] = "read gave ";
    const std::size_t at = l.find(count);
    if (at != std::string::npos) {
      jpeg_warnings = std::max(
          jpeg_warnings,
          std::strtol(l.c_str() + at + std::strlen(count), nullptr, 10));
      continue;
    }
    if (first.empty())
      first = line;
    if (harmless_warning(line, harmless_padding))
      continue;
    if (contains_any(l, std::begin(kDamage), std::end(kDamage)))
      return line;
  }
  const long allowed = std::max(1, harmless_padding);
  if (jpeg_warnings > allowed)
    return (first.empty() ? std::string("libjpeg warnings") : first) +
           ", and " + std::to_string(jpeg_warnings - 1) + " further " +
           (jpeg_warnings == 2 ? "warning" : "warnings");
  return "";
}
