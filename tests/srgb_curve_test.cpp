// SPDX-License-Identifier: GPL-3.0-or-later
// The library's float-buffer entries for the sRGB curve: the tool's curve on
// every colour sample, alpha left linear, and a refused buffer untouched.
#include "filter/settings.h"
#include "filter/shock_raw.h"
#include "filter/srgb_curve.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

using coherence_shock::detail::to_linear;
using coherence_shock::detail::to_perceptual;

// Samples across the curve's pieces and signs, and the limit itself.
std::vector<float> spread(std::size_t pixels, int channels) {
  // The last value is SHOCK_MAX_MAGNITUDE, and the fill below picks it out by its place, so it
  // must stay last.
  const float some[] = {0.0f,
                        -0.0f,
                        1e-6f,
                        0.0031308f,
                        0.003131f,
                        0.04045f,
                        0.5f,
                        -0.25f,
                        1.0f,
                        1.5f,
                        -3.0f,
                        1e4f,
                        float(SHOCK_MAX_MAGNITUDE)};
  std::vector<float> s(pixels * std::size_t(channels));
  const std::size_t n = sizeof some / sizeof *some;
  // Each lap through the 13 values is scaled by a factor that grows with the index, so repeats
  // differ: sample 19 is 0.5 * (1 + 19 / 64) = 0.6484375. The limit stays unscaled, since a factor
  // above 1 would push it out of range.
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = i % n == n - 1 ? some[n - 1] : some[i % n] * (1.0f + float(i) / 64);
  return s;
}

TEST(SrgbCurve, TheEntriesCurveTheColoursAsTheToolDoes) {
  struct Entry {
    const char *name;
    int (*run)(float *, size_t, int);
    float (*curve)(float);
  } entries[] = {{"to perceptual", shock_floats_to_perceptual, to_perceptual},
                 {"to linear", shock_floats_to_linear, to_linear}};
  for (const Entry &e : entries)
    for (int nc = 1; nc <= 5; ++nc) {
      // Two and four channels end in alpha; with 1, 3 or 5 each sample is a colour and goes
      // through the curve.
      const bool alpha = nc == 2 || nc == 4;
      const std::vector<float> in = spread(37, nc);
      std::vector<float> out = in;
      ASSERT_EQ(e.run(out.data(), 37, nc), SHOCK_STATUS_OK) << e.name;
      for (std::size_t i = 0; i < in.size(); ++i) {
        const bool is_alpha = alpha && int(i % nc) == nc - 1;
        const float want = is_alpha ? in[i] : e.curve(in[i]);
        // Compared as bytes, because == would let -0.0 pass for 0.0.
        EXPECT_EQ(std::memcmp(&out[i], &want, sizeof want), 0)
            << e.name << ", " << nc << " channels, sample " << i;
      }
    }
  // The curve's fixed points and its symmetry.
  for (float v : {0.0f, 1.0f, -1.0f}) {
    EXPECT_EQ(to_perceptual(v), v);
    EXPECT_EQ(to_linear(v), v);
  }
  for (float v : {0.002f, 0.3f, 7.0f}) {
    EXPECT_EQ(to_perceptual(-v), -to_perceptual(v));
    EXPECT_EQ(to_linear(-v), -to_linear(v));
    // The tolerance is relative to v, so 0.002 and 7.0 are held to the same precision.
    EXPECT_NEAR(to_linear(to_perceptual(v)), v, v * 1e-6f);
  }
  EXPECT_NEAR(to_perceptual(0.5f), 0.735357f, 1e-6f);
}

TEST(SrgbCurve, ABadCallLeavesTheSamplesUntouched) {
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // The last two are finite but still refused, for their magnitude.
  const float bad[] = {kNaN, kInf, -kInf, 1e30f, -1e16f};
  for (auto run : {shock_floats_to_perceptual, shock_floats_to_linear}) {
    for (float b : bad) {
      // The last sample, alpha or not, is refused as every other is.
      for (int nc : {3, 4}) {
        std::vector<float> s = spread(11, nc);
        // Placed last, the bad value comes after 32 or 43 good samples, so an entry that converted
        // while it checked would have changed those already.
        s.back() = b;
        const std::vector<float> before = s;
        EXPECT_EQ(run(s.data(), 11, nc), SHOCK_STATUS_BAD_SAMPLE) << b;
        // A byte comparison, since a NaN in the buffer does not equal itself.
        EXPECT_EQ(std::memcmp(s.data(), before.data(), s.size() * 4), 0);
      }
    }
    float one = 0.5f;
    EXPECT_EQ(run(&one, 1, 0), SHOCK_STATUS_BAD_CHANNELS);
    EXPECT_EQ(run(&one, 1, -2), SHOCK_STATUS_BAD_CHANNELS);
    // Four channels times SIZE_MAX / 2 pixels overflows size_t. The refusal must come before the
    // samples are read, as the buffer holds just one.
    EXPECT_EQ(run(&one, SIZE_MAX / 2, 4), SHOCK_STATUS_BAD_SIZE);
    EXPECT_EQ(run(nullptr, 1, 3), SHOCK_STATUS_NULL_BUFFER);
    // No pixels means nothing to read, and then a null buffer is accepted.
    EXPECT_EQ(run(nullptr, 0, 3), SHOCK_STATUS_OK);
    EXPECT_EQ(one, 0.5f);
  }
}

} // namespace
