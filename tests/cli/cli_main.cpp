// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdlib>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // No progress lines but where a test asks for them, however slow the
  // machine.
  setenv("SHOCK_FILTER_PROGRESS_SECONDS", "86400", 1);
  if (VIPS_INIT(argv[0]))
    return 1;
  return RUN_ALL_TESTS();
}
