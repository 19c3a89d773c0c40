// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace coherence_shock::detail;

// Pins down the sampling and smoothing layer under the filter: border index rule, correlation,
// Gaussian taps, separable smoothing and the radius taken from sigma. The tests build on one
// another: the border table explains the sums expected at image edges, and the kernel tests fix
// the weights that the smoothing tests rely on. Exact comparison is used where rounding and term
// order are part of the contract, tolerances where a result is merely close. Random images come
// from fixed seeds.
TEST(MirrorIndex, BorderRuleForThreeSamples) {
  // Entry i + 8 belongs to index i. Reflection repeats the edge sample, so -1 reads 0, -3 reads 2
  // and 3 reads 2. From -7 downwards and from 6 upwards the answer stays 0, where a periodic
  // mirror would give 1 at -8 and at 7.
  const int expected[] = {0, 0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0, 0, 0, 0};
  for (int i = -8; i <= 9; ++i)
    EXPECT_EQ(mirror_index(i, 3), expected[i + 8]) << "index " << i;
}

TEST(Convolve, UnitKernelCopies) {
  const Image img = random_image(5, 4, 3, 1);
  EXPECT_TRUE(same_samples(convolve(img, make_image(1, 1, 1, {1.0f})), img));
}

TEST(Convolve, EmptyKernelGivesZeros) {
  const Image img = random_image(4, 3, 2, 2);
  // One kernel lacks columns, the other rows; either way no tap contributes, yet the output keeps
  // the image's shape rather than the kernel's.
  for (auto k : {Image(0, 1, 1), Image(3, 0, 1)}) {
    const Image out = convolve(img, k);
    ASSERT_EQ(out.width, 4);
    ASSERT_EQ(out.height, 3);
    ASSERT_EQ(out.nchannels, 2);
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out.data.get()[i], 0.0f);
  }
}

TEST(Convolve, EmptyImageKeepsItsShape) {
  const Image out = convolve(Image(0, 5, 3), make_image(3, 1, 1, {1, 2, 3}));
  EXPECT_EQ(out.width, 0);
  EXPECT_EQ(out.height, 5);
  EXPECT_EQ(out.nchannels, 3);
}

TEST(Convolve, IsACorrelationWithRepeatedEdge) {
  const Image img = make_image(4, 1, 1, {1, 2, 3, 4});
  // The lone weight sits right of centre and must fetch I(x+1). A flipped kernel would fetch
  // I(x-1) and give 1 1 2 3 instead.
  const Image shifted = convolve(img, make_image(3, 1, 1, {0, 0, 1}));
  const float left[] = {2, 3, 4, 4};
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(shifted(x, 0, 0), left[x]);
  // An even window reaches one sample further to the left: a0 I(x-1) + a1 I(x).
  const Image even = convolve(img, make_image(2, 1, 1, {10, 1}));
  // At x = 0 the left neighbour is the repeated edge: 10 * 1 + 1 * 1 = 11. At x = 2 it is 10 * 2 +
  // 3 = 23.
  const float sums[] = {11, 12, 23, 34};
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(even(x, 0, 0), sums[x]);
}

// With a single row, the rows above and below both mirror back to it, so each sum is v - 2v + v,
// which is exactly zero in float.
TEST(Convolve, VerticalSecondDifferenceOfOneRowIsZero) {
  const Image img = random_image(6, 1, 1, 3);
  const Image out = convolve(img, make_image(1, 3, 1, {1, -2, 1}));
  for (int x = 0; x < 6; ++x)
    EXPECT_EQ(out(x, 0, 0), 0.0f);
}

TEST(Convolve, OnlyKernelChannelZeroWeighs) {
  const Image img = random_image(5, 3, 1, 4);
  const Image one = make_image(3, 1, 1, {0.25f, 0.5f, 0.25f});
  // Samples are interleaved by channel, so the taps of channel 0 equal those of the other kernel.
  // The 9, -9, 9 in channel 1 would visibly change the result if they took part.
  const Image two = make_image(3, 1, 2, {0.25f, 9, 0.5f, -9, 0.25f, 9});
  EXPECT_TRUE(same_samples(convolve(img, one), convolve(img, two)));
}

TEST(Convolve, ChannelsStayApart) {
  // Five channels: the accumulator must follow the channel count.
  for (int nc : {4, 5}) {
    const Image img = random_image(6, 5, nc, 5);
    const Image k = make_image(3, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Image all = convolve(img, k);
    for (int c = 0; c < nc; ++c) {
      // Each channel is extracted and filtered alone; exact equality shows that neighbouring
      // channels neither mix nor alter the rounding.
      const Image single = make_image_fn(
          6, 5, 1, [&](int x, int y, int) { return img(x, y, c); });
      const Image alone = convolve(single, k);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
          EXPECT_EQ(all(x, y, c), alone(x, y, 0));
    }
  }
}

TEST(Convolve, WideKernelOnNarrowImageReadsMirroredTwice) {
  // Indices -2..2 over two columns read 1 0 0 1 1.
  const Image img = make_image(2, 1, 1, {1, 10});
  // Weights that are powers of ten show in the decimal digits which sample each tap read. The sum,
  // 1101110, is small enough for a float to hold exactly.
  const Image out =
      convolve(img, make_image(5, 1, 1, {1, 100, 1000, 10000, 100000}));
  EXPECT_EQ(out(0, 0, 0),
            10.0f * 1 + 1 * 100 + 1 * 1000 + 10 * 10000 + 10 * 100000);
}

TEST(Convolve, TapsAddInKernelRowMajorOrder) {
  // 1e8 + 1 - 1e8 in float depends on the order of the terms.
  const Image img = make_image(3, 1, 1, {1e8f, 1.0f, -1e8f});
  const Image out = convolve(img, make_image(3, 1, 1, {1, 1, 1}));
  // Near 1e8 neighbouring floats are 8 apart, so adding 1 is lost and the sum ends at 0.
  // Cancelling the two large terms first would leave 1.
  float acc = 0.0f;
  acc = acc + 1e8f;
  acc = acc + 1.0f;
  acc = acc + -1e8f;
  EXPECT_EQ(out(1, 0, 0), acc);
}

TEST(GaussKernel, SigmaOneRadiusThree) {
  const Image k = gauss_kernel(1.0f, 3);
  // Weights are divided by the sum of these seven taps: the centre is 1 / 2.506 = 0.3991. The
  // table has four digits, hence the relative tolerance.
  const double expected[] = {0.004433, 0.05401, 0.2420,  0.3991,
                             0.2420,   0.05401, 0.004433};
  ASSERT_EQ(k.width, 7);
  for (int i = 0; i < 7; ++i)
    EXPECT_NEAR(k(i, 0, 0), expected[i], expected[i] * 5e-4) << "tap " << i;
}

TEST(GaussKernel, WeightsFollowTheRoundingOrder) {
  const float sigma = 1.7f;
  const int radius = 6;
  // The product is formed in float and widened afterwards; computing it in double could change the
  // last bit of a tap.
  const double d = double((sigma + sigma) * sigma);
  double sum = 0.0;
  for (int i = 0; i <= radius; ++i) {
    const double e = std::exp(-double(i * i) / d);
    // Tap i stands for both i and -i, so it counts twice, except the centre. Accumulating from the
    // centre outwards is part of the expected rounding.
    sum += i == 0 ? e : 2.0 * e;
  }
  const double q = 1.0 / sum;
  const Image k = gauss_kernel(sigma, radius);
  for (int i = -radius; i <= radius; ++i)
    EXPECT_EQ(k(radius + i, 0, 0),
              float(double(float(std::exp(-double(i * i) / d))) * q));
}

// A zero sigma keeps the width of 2 * radius + 1 and puts the whole weight on the centre. Sigma
// 1e-30 behaves alike, since its square underflows to zero in float. A negative radius counts as
// zero, giving one tap.
TEST(GaussKernel, DegenerateInputsGiveTheIdentity) {
  struct Case {
    float sigma;
    int radius;
    int width;
  } cases[] = {{1.0f, 0, 1}, {0.0f, 2, 5}, {1e-30f, 1, 3}, {2.0f, -4, 1}};
  for (const Case &c : cases) {
    const Image k = gauss_kernel(c.sigma, c.radius);
    ASSERT_EQ(k.width, c.width);
    for (int i = 0; i < c.width; ++i)
      EXPECT_EQ(k(i, 0, 0), i == c.width / 2 ? 1.0f : 0.0f)
          << "sigma " << c.sigma << " radius " << c.radius;
  }
}

TEST(GaussFilter, SmallestDialogSigmaBarelyMoves) {
  const Image k = gauss_kernel(0.1f, 1);
  EXPECT_EQ(k(1, 0, 0), 1.0f);
  // The side weight is exp(-1 / 0.02) = exp(-50), far too small to move the normalising sum away
  // from 1, so the centre tap stays exactly 1.
  EXPECT_NEAR(k(0, 0, 0), 1.93e-22, 0.01e-22);
  const Image img = random_image(7, 6, 1, 6);
  const Image out = gauss_filter(img, 0.1f, 1);
  for (std::size_t i = 0; i < img.size(); ++i)
    EXPECT_NEAR(out.data.get()[i], img.data.get()[i], 1e-21);
}

TEST(GaussFilter, RadiusZeroAndSigmaZeroKeepTheImage) {
  const Image img = random_image(6, 5, 3, 7);
  EXPECT_TRUE(same_samples(gauss_filter(img, 2.0f, 0), img));
  EXPECT_TRUE(same_samples(gauss_filter(img, 0.0f, 3), img));
}

TEST(GaussFilter, ConstantStaysConstantAtTheBorders) {
  // The channels hold 0.25, 0.5 and 0.75, so a mix-up between them would show as well as a loss of
  // weight at the borders.
  const Image img = make_image_fn(
      9, 5, 3, [](int, int, int k) { return 0.25f * float(k + 1); });
  // Radius 12 on five rows reaches beyond one mirrored copy.
  const Image out = gauss_filter(img, 4.0f, 12);
  ASSERT_EQ(out.height, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(out(x, y, k), 0.25f * float(k + 1), 1e-6);
}

TEST(GaussFilter, OneColumnIsSmoothedOnlyVertically) {
  const Image col = random_image(1, 9, 1, 8);
  // Horizontally each tap mirrors to the same sample, so that pass merely multiplies by the sum of
  // the weights, about 1. The tolerance below covers its rounding.
  const Image out = gauss_filter(col, 1.0f, 3);
  Image column_kernel(1, 7, 1);
  const Image row = gauss_kernel(1.0f, 3);
  for (int i = 0; i < 7; ++i)
    column_kernel(0, i, 0) = row(i, 0, 0);
  const Image vertical = convolve(col, column_kernel);
  for (int y = 0; y < 9; ++y)
    EXPECT_NEAR(out(0, y, 0), vertical(0, y, 0), 1e-6);
}

TEST(GaussFilter, ChannelsDoNotLeak) {
  // A single impulse in the middle of channel 1. Radius 5 exceeds the 3 pixels to any border, so
  // the whole channel must become positive while the others stay exactly zero.
  const Image img = make_image_fn(7, 7, 3, [](int x, int y, int k) {
    return (k == 1 && x == 3 && y == 3) ? 1.0f : 0.0f;
  });
  const Image out = gauss_filter(img, 1.5f, 5);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      EXPECT_EQ(out(x, y, 0), 0.0f);
      EXPECT_EQ(out(x, y, 2), 0.0f);
      EXPECT_GT(out(x, y, 1), 0.0f);
    }
}

TEST(GaussRadius, ThreeStandardDeviations) {
  // Three sigma, rounded up: 1.5 gives 4.5 and so 5, 0.1 gives 0.3 and so 1. Zero, negative and
  // NaN give 0, and a huge sigma saturates at the largest int instead of overflowing.
  const std::pair<double, int> cases[] = {
      {1.0, 3}, {1.5, 5},  {2.0, 6}, {0.1, 1},           {4.0, 12},
      {0.0, 0}, {-2.0, 0}, {NAN, 0}, {1e300, 2147483647}};
  for (auto c : cases)
    EXPECT_EQ(gauss_radius(c.first), c.second) << "s " << c.first;
}
