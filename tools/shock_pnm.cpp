// Filters a PGM or PPM file with the shock filter core and writes the
// result: the core's bytes, with no host in between.
#include "filter/shock_raw.h"
#include "tools/pnm.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: shock_pnm INPUT OUTPUT\n"
                         "  binary PGM/PPM files, filtered at sigma 1, rho 4, "
                         "time 8\n");
    return 2;
  }
  const double sigma = 1.0, rho = 4.0, time = 8.0;
  try {
    PnmImage img = read_pnm(argv[1]);
    shock_raw(img.bytes.data(), img.width, img.height, img.channels, sigma,
              rho, time, nullptr);
    write_pnm(argv[2], img);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "shock_pnm: %s\n", e.what());
    return 1;
  }
  return 0;
}
