// SPDX-License-Identifier: GPL-3.0-or-later
// Bent diagonal stripes with noise, and the digests of the default run
// (sigma 1, rho 4, time 8) on them: the core's tests pin these bytes, and
// the GIMP 3 tests check that GIMP 3 hands back the same ones.
#ifndef SHOCK_TEST_FLOW_STRIPES_HPP
#define SHOCK_TEST_FLOW_STRIPES_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

// A triangle wave, 24 pixels a period, in integer arithmetic only so the
// input bytes are the same everywhere.
inline std::vector<unsigned char> flow_stripes(int w, int h, int nc) {
  std::vector<unsigned char> out(std::size_t(w) * h * nc);
  std::uint32_t s = 2009u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < nc; ++k) {
        s = s * 1664525u + 1013904223u;
        const int phase = (x * 3 + y * 5 + (y * y) / 40 + 4 * k) % 24;
        const int tri = phase < 12 ? phase : 24 - phase; // 0..12
        int v = 40 + tri * 15 + int(s >> 28) - 8;
        if (nc % 2 == 0 && k == nc - 1)
          v = 255 - (x * 4 + y) % 96; // alpha: a slow ramp
        out[(std::size_t(y) * w + x) * nc + k] =
            (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
  return out;
}

struct FlowStripesDigest {
  int w, h, nc;
  const char *input, *output;
};

// One case per layout: grey, grey + alpha, RGB, RGBA.
inline const FlowStripesDigest kFlowStripesDigests[] = {
    {64, 48, 1,
     "fa0f37a06d4794b77b5ee4e9d5eb2fb7cbe24be38578af3dc79b999977cc6580",
     "992243904070295233e65a95dcb2f0f7c02298364abaab59f70b976d038d01c1"},
    {45, 33, 2,
     "96d8d4bdf388b76cc1d846aa28bece249b30a69254cd72e24629dbde8a68f361",
     "f1ae8b33d6e5b4d3413b0fcc2dc3fb7432cc272729141f52e241418044874e0e"},
    {50, 40, 3,
     "f170616e1f7dfd279307bcbf378ad603193349d60a419746eef7e6f7d03060c6",
     "25cbb96de6a96952924f7d2efcfcc917101366347ef2ca4c35f67698970f49b1"},
    {40, 30, 4,
     "eda9ef8778272289ca2131c7cc86200eec4a8354c358599d5048017b98b6ffc8",
     "d00bcd0d2a81a52db138d0bfb827cf972c3e40190cc4107bf577c16c4c8bfe8c"},
};

#endif
