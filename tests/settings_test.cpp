// SPDX-License-Identifier: GPL-3.0-or-later
#include "filter/settings.h"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace coherence_shock::detail;

// Checks both halves of the answer for values on, inside and just past the limits: the result, and
// the exact message. Time has no lower limit among these cases: 0 and -3 are allowed.
TEST(Settings, Checks) {
  const struct {
    ShockSettingId id;
    double value;
    const char *message; // nullptr: allowed
  } cases[] = {
      {SHOCK_SIGMA, 1.0, nullptr},
      {SHOCK_SIGMA, 0.01, nullptr},
      {SHOCK_SIGMA, 100.0, nullptr},
      {SHOCK_SIGMA, 0.0, "sigma is 0; it must be a number from 0.01 to 100"},
      {SHOCK_SIGMA, NAN, "sigma is nan; it must be a number from 0.01 to 100"},
      {SHOCK_RHO, 1e8, "rho is 1e+08; it must be a number from 0.01 to 100"},
      {SHOCK_RHO, -INFINITY,
       "rho is -inf; it must be a number from 0.01 to 100"},
      {SHOCK_TIME, 0.0, nullptr},
      {SHOCK_TIME, -3.0, nullptr},
      {SHOCK_TIME, 1000.0, nullptr},
      {SHOCK_TIME, 1e9,
       "time is 1e+09; it must be a number at most 1000 (0 "
       "or less changes nothing)"},
      {SHOCK_TIME, INFINITY,
       "time is inf; it must be a number at most 1000 "
       "(0 or less changes nothing)"},
      // Just past a limit, the value is written in full, never as the limit.
      {SHOCK_TIME, 1000.0001,
       "time is 1000.0001; it must be a number at most 1000 (0 or less "
       "changes nothing)"},
      {SHOCK_TIME, std::nextafter(1000.0, 2000.0),
       "time is 1000.0000000000001; it must be a number at most 1000 (0 or "
       "less changes nothing)"},
      {SHOCK_SIGMA, 0.0099999999,
       "sigma is 0.0099999999; it must be a number from 0.01 to 100"},
  };
  for (const auto &c : cases) {
    // The marker shows that an allowed value leaves the caller's message buffer alone; a refused
    // one replaces it.
    char message[200] = "untouched";
    const int ok = shock_check_setting(c.id, c.value, message, sizeof message);
    EXPECT_EQ(ok, c.message == nullptr) << c.value;
    EXPECT_EQ(std::string(message), c.message ? c.message : "untouched");
  }
  char message[200];
  EXPECT_FALSE(shock_check_settings(1.0, 4.0, NAN, message, sizeof message));
  EXPECT_STREQ(message, "time is nan; it must be a number at most 1000 (0 or "
                        "less changes nothing)");
  // With all three settings allowed no message is written, so a null buffer of size 0 will do.
  EXPECT_TRUE(shock_check_settings(1.0, 4.0, 8.0, nullptr, 0));
}

// Together the four checks order each row of the table: min <= dialog_min <= default <= dialog_max
// <= max. A dialog range wider than the allowed one would let a user pick a value that is then
// refused.
TEST(Settings, DefaultsLieInEveryRange) {
  for (const ShockSetting &s : shock_settings) {
    EXPECT_LE(s.dialog_min, s.default_value) << s.name;
    EXPECT_GE(s.dialog_max, s.default_value) << s.name;
    EXPECT_LE(s.min, s.dialog_min) << s.name;
    EXPECT_GE(s.max, s.dialog_max) << s.name;
  }
}

// The cases follow 4 * sigma held between 1 and 32: 9 would give 36 and becomes 32, 0.1 would give
// 0.4 and becomes 1.
TEST(Settings, BoundRhoStaysInTheDialogRange) {
  EXPECT_EQ(shock_bound_rho(1.0), 4.0);
  EXPECT_EQ(shock_bound_rho(3.0), 12.0);
  EXPECT_EQ(shock_bound_rho(9.0), 32.0);
  EXPECT_EQ(shock_bound_rho(0.1), 1.0);
}

// Each product is the number of half-unit steps times the reach of one step. In these cases that
// is three times the larger of sigma and rho, plus 2: time 8 takes 16 steps of 12 + 2, and sigma 2
// with rho 1 takes 2 steps of 6 + 2. No steps means no reach.
TEST(Settings, Reach) {
  EXPECT_EQ(shock_reach(1.0, 4.0, 8.0), 16 * (12 + 2));
  EXPECT_EQ(shock_reach(2.0, 1.0, 1.0), 2 * (6 + 2));
  EXPECT_EQ(shock_reach(1.0, 4.0, 0.0), 0);
  EXPECT_EQ(shock_reach(1.0, 4.0, -5.0), 0);
}

// A change farther than the reach from the centre leaves the centre's result
// as it was; one just inside it does reach the centre here.
TEST(Settings, ChangeBeyondTheReachLeavesTheCentre) {
  const double sigma = 1.0, rho = 1.5, time = 1.5;
  const long long reach = shock_reach(sigma, rho, time); // 3 * (5 + 2) = 21
  ASSERT_EQ(reach, 21);
  // The width is 2 * 21 + 9 = 51, which leaves columns 26 to 50 to change beyond the reach of the
  // centre at column 4.
  const int w = 2 * int(reach) + 9, h = 11, cx = 4, cy = 5;
  const Image base = make_image_fn(w, h, 3, [](int x, int y, int k) {
    return float(0.5 + 0.4 * std::sin(0.7 * x + 1.3 * y + k));
  });
  const auto centre_after = [&](int from_x) {
    // Each run starts from a fresh copy, so the only difference between runs is the first inverted
    // column.
    Image image = base.copy();
    for (int y = 0; y < h; ++y)
      for (int x = from_x; x < w; ++x)
        for (int k = 0; k < 3; ++k)
          image(x, y, k) = 1.0f - image(x, y, k);
    shock_filter_image(image, {sigma, rho, time}, nullptr, nullptr, 1);
    return std::vector<float>{image(cx, cy, 0), image(cx, cy, 1),
                              image(cx, cy, 2)};
  };
  // Starting at w inverts no column, which gives the result to compare with.
  const auto untouched = centre_after(w);
  // 4 + 21 + 1 = 26 is the nearest column out of reach. The comparison is exact: not even rounding
  // may carry a change that far.
  EXPECT_EQ(centre_after(cx + int(reach) + 1), untouched);
  EXPECT_NE(centre_after(cx + 2), untouched);
}
