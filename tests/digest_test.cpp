// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-result digests of the default run (sigma 1, rho 4, time 8) on fixed
// synthetic images: any change of a single output byte changes a digest.
#include "filter/filter.hpp"
#include "filter/shock_raw.h"
#include "tests/support/flow_stripes.hpp"
#include "tests/support/reference.hpp"
#include "tests/support/sha256.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace coherence_shock::detail;

TEST(Digest, DefaultRunOnFlowStripes) {
  // The plain reference and the product's fast path alike.
  for (auto filter : {shock_raw_reference, shock_raw})
    for (const auto &c : kFlowStripesDigests) {
      std::vector<unsigned char> buf = flow_stripes(c.w, c.h, c.nc);
      const std::string in = sha256_hex(buf.data(), buf.size());
      testing::internal::CaptureStdout();
      filter(buf.data(), c.w, c.h, c.nc, 1.0, 4.0, 8.0, nullptr);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(in, c.input) << c.nc << " channels";
      EXPECT_EQ(sha256_hex(buf.data(), buf.size()), c.output)
          << c.nc << " channels";
    }
}
