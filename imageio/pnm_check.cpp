// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/pnm_check.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// Checks a PNM or PFM file in steps of growing cost. The magic and the header's tokens come first,
// then the samples they claim are compared with the bytes left in the file, and only for ASCII
// kinds are the samples themselves read. All steps share one FILE position, so the header must be
// read completely, in order, before the remaining size is measured. Failures are thrown as
// std::runtime_error, and FileCloser closes the file on every way out.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Reads the header's tokens: whitespace and comments (# to the end of the
// line) separate them.
class HeaderReader {
public:
  explicit HeaderReader(FILE *f) : f_(f) {}

  // The next token, at most 64 characters shown; empty at the end of the
  // file.
  std::string token() {
    int c = std::getc(f_);
    for (;;) {
      while (c != EOF && is_space(c))
        c = std::getc(f_);
      if (c != '#')
        break;
      // Stops at the line's end, which the next round skips as whitespace; several comments in a
      // row are passed this way.
      while (c != EOF && c != '\n' && c != '\r')
        c = std::getc(f_);
    }
    std::string t;
    while (c != EOF && !is_space(c) && c != '#') {
      // A longer token is still consumed to its end, but only its start is kept for the message.
      if (t.size() < 64)
        t += char(c);
      c = std::getc(f_);
    }
    // One whitespace character ends the token; after the header's last one
    // the binary samples start.
    if (c == '#')
      std::ungetc(c, f_);
    return t;
  }

private:
  FILE *f_;
};

// A whole number from lo to hi written in decimal digits only (no sign,
// exponent or fraction), or -1.
long whole_number(const std::string &t, long lo, long hi) {
  // 18 digits always fit a 64-bit long, so the sum below cannot overflow. The cut is on length, so
  // leading zeros count too.
  if (t.empty() || t.size() > 18)
    return -1;
  long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9')
      return -1;
    v = v * 10 + (c - '0');
  }
  return v >= lo && v <= hi ? v : -1;
}

// A negative result can stand for failure because the callers' lower limit is 1. An empty token
// means that the file ended, which gets its own message.
long header_number(HeaderReader &r, const char *what, long lo, long hi) {
  const std::string t = r.token();
  const long v = whole_number(t, lo, hi);
  if (v < 0)
    throw std::runtime_error(
        t.empty() ? std::string("the header ends before its ") + what
                  : "the header's " + std::string(what) + " is '" + t +
                        "'; it must be a whole number from " +
                        std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

std::string claim(long w, long h, int channels) {
  return std::to_string(w) + " x " + std::to_string(h) + " x " +
         std::to_string(channels) + " samples";
}

// Reads the ASCII samples: whole numbers up to maxval separated by
// whitespace (P1 digits may also follow each other).
void check_ascii_samples(FILE *f, unsigned long long samples, long maxval,
                         bool bits, long w, long h, int channels) {
  // Counts finished samples; messages about a bad one add 1, so the first sample is number 1.
  // Reading stops at the claimed count and ignores what follows.
  unsigned long long seen = 0;
  int c = std::getc(f);
  while (seen < samples) {
    while (c != EOF && is_space(c))
      c = std::getc(f);
    if (c == EOF)
      throw std::runtime_error("the file ends after " + std::to_string(seen) +
                               " of its " + std::to_string(samples) +
                               " samples (" + claim(w, h, channels) + ")");
    if (c < '0' || c > '9')
      throw std::runtime_error("sample " + std::to_string(seen + 1) +
                               " is not a whole number");
    long v = 0;
    // In P1 each digit is a sample of its own: "101" gives three. A digit from 2 to 9 is caught by
    // the maxval test below, as maxval is 1 there.
    if (bits) {
      v = c - '0';
      c = std::getc(f);
    } else {
      while (c >= '0' && c <= '9') {
        // The value stops growing once it is above maxval, so a long run of digits cannot
        // overflow: with maxval 255, "99999" goes 9, 99, 999 and stays there, to be refused below.
        v = v > maxval ? v : v * 10 + (c - '0');
        c = std::getc(f);
      }
      // Only whitespace or the file's end may follow a number, so "12a" is refused, and so is a
      // comment among the samples.
      if (c != EOF && !is_space(c))
        throw std::runtime_error("sample " + std::to_string(seen + 1) +
                                 " is not a whole number");
    }
    if (v > maxval)
      throw std::runtime_error("sample " + std::to_string(seen + 1) +
                               " is above the maxval " +
                               std::to_string(maxval));
    ++seen;
  }
}

} // namespace

void check_pnm(const std::string &path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file)
    throw std::runtime_error(std::strerror(errno));
  FILE *f = file.get();
  // Taken from the open descriptor, so the size belongs to the very file being read.
  struct stat st;
  if (fstat(fileno(f), &st) != 0)
    throw std::runtime_error(std::strerror(errno));

  char magic[2] = {};
  if (std::fread(magic, 1, 2, f) != 2 || magic[0] != 'P')
    throw std::runtime_error("not a PBM, PGM, PPM or PFM file");
  const char kind = magic[1];
  const bool pfm = kind == 'F' || kind == 'f';
  if (!pfm && (kind < '1' || kind > '6'))
    throw std::runtime_error(std::string("the kind P") + kind +
                             " is not supported; P1 to P6, PF and Pf are");
  const bool ascii = kind >= '1' && kind <= '3';
  const bool bits = kind == '1' || kind == '4';
  // PF, P3 and P6 have three channels, the other kinds one.
  const int channels = kind == '3' || kind == '6' || kind == 'F' ? 3 : 1;

  HeaderReader r(f);
  const long w = header_number(r, "width", 1, kMaxPnmSide);
  const long h = header_number(r, "height", 1, kMaxPnmSide);
  // Stays 1 for P1 and P4, whose headers have no maxval.
  long maxval = 1;
  if (pfm) {
    const std::string t = r.token();
    char *end = nullptr;
    errno = 0;
    const double scale = t.empty() ? NAN : std::strtod(t.c_str(), &end);
    // The empty token is tested first, as end is still null then. A non-zero *end means trailing
    // characters, as in "1.0x". A negative scale passes: in PFM the sign tells the byte order.
    if (t.empty() || *end != '\0' || !std::isfinite(scale) || scale == 0)
      throw std::runtime_error(
          t.empty() ? std::string("the header ends before its scale")
                    : "the header's scale is '" + t +
                          "'; it must be a finite number other than 0");
  } else if (!bits) {
    maxval = header_number(r, "maxval", 1, 65535);
  }

  // With both sides at most kMaxPnmSide this is at most 3e14, so neither it nor the byte counts
  // below can overflow.
  const unsigned long long samples =
      (unsigned long long)w * (unsigned long long)h * channels;
  // token() has consumed the one whitespace character after the last header field, so this is the
  // first byte of the samples.
  const long long at = std::ftell(f);
  // Becomes 0 when the position is unknown or not before the end, instead of wrapping round to a
  // huge number.
  const unsigned long long left =
      at >= 0 && (unsigned long long)st.st_size > (unsigned long long)at
          ? (unsigned long long)st.st_size - (unsigned long long)at
          : 0;
  if (ascii) {
    // Each sample takes a digit and, but for P1's, a separator: a file too
    // short for that is refused without reading it.
    const unsigned long long least = bits ? samples : 2 * samples - 1;
    if (left < least)
      throw std::runtime_error("the header claims " + claim(w, h, channels) +
                               ", which need at least " +
                               std::to_string(least) + " bytes; the file has " +
                               std::to_string(left) + " after the header");
    check_ascii_samples(f, samples, maxval, bits, w, h, channels);
    return;
  }
  // P4 packs eight pixels to a byte and starts each row on a new one: 10 pixels take 2 bytes, so 3
  // such rows need 6. PFM samples take 4 bytes, others 2 above a maxval of 255 and 1 otherwise.
  const unsigned long long need =
      bits ? (unsigned long long)((w + 7) / 8) * (unsigned long long)h
           : samples * (pfm            ? 4
                        : maxval > 255 ? 2
                                       : 1);
  // Only too few bytes are an error; extra ones after the samples are accepted.
  if (left < need)
    throw std::runtime_error("the header claims " + claim(w, h, channels) +
                             ", which need " + std::to_string(need) +
                             " bytes; the file has " + std::to_string(left) +
                             " after the header");
}
