// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/printable.hpp"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at s[i] (shortest form, no
// surrogates), 0 when there is none; its code point in cp.
std::size_t utf8_sequence(const std::string &s, std::size_t i,
                          unsigned long &cp) {
  const unsigned char b = (unsigned char)s[i];
  std::size_t n;
  unsigned long min;
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2, cp = b & 0x1f, min = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3, cp = b & 0x0f, min = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size())
    return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = (unsigned char)s[i + k];
    if ((c & 0xc0) != 0x80)
      return 0;
    cp = cp << 6 | (c & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

bool hidden(unsigned long cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
         cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void escape(std::string &out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  out += buf;
}

} // namespace

std::string printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = (unsigned char)text[i];
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      escape(out, b);
    } else if (b < 0x80) {
      out += char(b);
    } else {
      unsigned long cp = 0;
      const std::size_t n = utf8_sequence(text, i, cp);
      if (n == 0) {
        escape(out, b);
      } else {
        for (std::size_t k = 0; k < n; ++k)
          if (hidden(cp))
            escape(out, (unsigned char)text[i + k]);
          else
            out += text[i + k];
        i += n;
        continue;
      }
    }
    ++i;
  }
  return out;
}
