// SPDX-License-Identifier: GPL-3.0-or-later
// fuzz_mutate SEED_FILE OUT_PREFIX COUNT
//
// Writes COUNT damaged copies of SEED_FILE as OUT_PREFIX-<n>.<extension of
// the seed>: bits flipped, bytes set to edge values, ranges cut out,
// repeated or the file cut short, half of the changes in the first 64 bytes
// where the headers are. The same seed file name and count always give the
// same files, so the corpus can be regrown anywhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Random {
  std::uint64_t s;
  std::uint64_t next() { // splitmix64
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n ? std::size_t(next() % n) : 0; }
};

std::uint64_t name_hash(const std::string &s) {
  std::uint64_t h = 1469598103934665603ull; // FNV-1a
  for (unsigned char c : s)
    h = (h ^ c) * 1099511628211ull;
  return h;
}

// A position, in the header region half of the time.
std::size_t position(Random &r, std::size_t size) {
  return r.below(2) ? r.below(std::min<std::size_t>(size, 64)) : r.below(size);
}

void mutate(std::vector<unsigned char> &b, Random &r) {
  if (b.empty())
    return;
  switch (r.below(6)) {
  case 0: // flip a few bits
    for (std::size_t k = 1 + r.below(8); k > 0; --k)
      b[position(r, b.size())] ^= (unsigned char)(1u << r.below(8));
    break;
  case 1: { // edge values
    static const unsigned char values[] = {0x00, 0xff, 0x7f, 0x80, 0x01, '9'};
    for (std::size_t k = 1 + r.below(4); k > 0; --k)
      b[position(r, b.size())] = values[r.below(sizeof values)];
    break;
  }
  case 2: // cut short
    b.resize(r.below(b.size()));
    break;
  case 3: { // cut a range out
    const std::size_t at = position(r, b.size());
    const std::size_t n = std::min(b.size() - at, 1 + r.below(64));
    b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
    break;
  }
  case 4: { // repeat a range
    const std::size_t at = position(r, b.size());
    const std::size_t n = std::min(b.size() - at, 1 + r.below(256));
    const std::vector<unsigned char> copy(b.begin() + std::ptrdiff_t(at),
                                          b.begin() + std::ptrdiff_t(at + n));
    b.insert(b.begin() + std::ptrdiff_t(at), copy.begin(), copy.end());
    break;
  }
  default: { // a random word, as an edited size or offset
    const std::size_t at = position(r, b.size());
    for (std::size_t k = 0; k < 4 && at + k < b.size(); ++k)
      b[at + k] = (unsigned char)r.next();
  }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fuzz_mutate SEED_FILE OUT_PREFIX COUNT\n");
    return 2;
  }
  const std::string seed_file = argv[1], prefix = argv[2];
  const int count = std::atoi(argv[3]);
  std::ifstream in(seed_file, std::ios::binary);
  const std::vector<unsigned char> seed((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (!in.is_open() || seed.empty()) {
    std::fprintf(stderr, "fuzz_mutate: cannot read %s\n", seed_file.c_str());
    return 1;
  }
  const std::size_t slash = seed_file.rfind('/');
  const std::string base =
      slash == std::string::npos ? seed_file : seed_file.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (int n = 0; n < count; ++n) {
    Random r{name_hash(base) + std::uint64_t(n)};
    std::vector<unsigned char> b = seed;
    for (std::size_t k = 1 + r.below(3); k > 0; --k)
      mutate(b, r);
    const std::string out = prefix + "-" + std::to_string(n) + ext;
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()),
            std::streamsize(b.size()));
    if (!f) {
      std::fprintf(stderr, "fuzz_mutate: cannot write %s\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
