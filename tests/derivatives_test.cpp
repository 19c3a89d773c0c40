// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace coherence_shock::detail;

// Checks the three steps between an image and its orientation: the structure tensor collects
// gradient products, its dominant eigenvector becomes a two-channel direction field, and the
// directional derivative takes the second difference along such a field. Each step is tested
// separately on inputs whose answer can be worked out by hand, with uniform fields standing in for
// computed directions. The tests also fix which channels take part, what happens at mirrored
// borders and how ill-shaped input is turned down.
static Image constant_direction(int w, int h, float vx, float vy) {
  return make_image_fn(w, h, 2, [=](int, int, int k) { return k ? vy : vx; });
}

TEST(DirectionalDeriv, AxisDirectionsGiveTheSecondDifferences) {
  const Image img = random_image(6, 5, 1, 11);
  // Along (1, 0) the mixed and vertical terms have weight zero, so the result must equal the plain
  // horizontal second difference; (0, 1) is the counterpart.
  const Image along_x = directional_deriv(img, constant_direction(6, 5, 1, 0));
  const Image along_y = directional_deriv(img, constant_direction(6, 5, 0, 1));
  const Image ixx = convolve(img, make_image(3, 1, 1, {1, -2, 1}));
  const Image iyy = convolve(img, make_image(1, 3, 1, {1, -2, 1}));
  // Zero weights still add their (signed zero) products; the sum is exact.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(along_x(x, y, 0), ixx(x, y, 0));
      EXPECT_EQ(along_y(x, y, 0), iyy(x, y, 0));
    }
}

TEST(DirectionalDeriv, RampAndSaddle) {
  const Image ramp =
      make_image_fn(5, 3, 1, [](int x, int, int) { return float(x); });
  const Image r = directional_deriv(ramp, constant_direction(5, 3, 1, 0));
  for (int y = 0; y < 3; ++y) {
    // The mirrored border breaks the ramp: on the left 0 - 2 * 0 + 1 = 1, on the right 3 - 2 * 4 +
    // 4 = -1. Between them the second difference vanishes.
    EXPECT_EQ(r(0, y, 0), 1.0f);
    for (int x = 1; x < 4; ++x)
      EXPECT_EQ(r(x, y, 0), 0.0f);
    EXPECT_EQ(r(4, y, 0), -1.0f);
  }
  const Image saddle =
      make_image_fn(5, 5, 1, [](int x, int y, int) { return float(x * y); });
  // For x * y the pure second differences are zero and the mixed one is 1, so 2 * vx * vy gives 2.
  // The direction is used as passed: scaling (1, 1) to unit length would give 1. Border pixels are
  // left out because mirroring disturbs them.
  const Image s = directional_deriv(saddle, constant_direction(5, 5, 1, 1));
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x)
      EXPECT_EQ(s(x, y, 0), 2.0f);
}

TEST(DirectionalDeriv, SumsAtMostThreeChannels) {
  const Image dir = constant_direction(6, 4, 0.6f, 0.8f);
  const Image grey = random_image(6, 4, 1, 12);
  const Image one = directional_deriv(grey, dir);
  const Image rgb =
      make_image_fn(6, 4, 3, [&](int x, int y, int) { return grey(x, y, 0); });
  const Image three = directional_deriv(rgb, dir);
  // The first three channels are flat and the fourth varies, so any contribution from the fourth
  // would make the result differ from zero.
  const Image rgba = make_image_fn(6, 4, 4, [&](int x, int y, int k) {
    return k < 3 ? 0.5f : grey(x, y, 0);
  });
  const Image alpha_only = directional_deriv(rgba, dir);
  // With two channels the second one does count, which doubles the single-channel result.
  const Image graya =
      make_image_fn(6, 4, 2, [&](int x, int y, int) { return grey(x, y, 0); });
  const Image two = directional_deriv(graya, dir);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      // Adding three rounded contributions need not give the same bits as one multiplication by 3,
      // hence the tolerance.
      EXPECT_NEAR(three(x, y, 0), 3.0f * one(x, y, 0), 1e-6);
      EXPECT_EQ(alpha_only(x, y, 0), 0.0f);
      EXPECT_NEAR(two(x, y, 0), 2.0f * one(x, y, 0), 1e-6);
    }
}

TEST(DirectionalDeriv, MismatchedFieldIsRefused) {
  const Image img = random_image(4, 4, 1, 13);
  // The field must match the image in size and carry two channels; the first call breaks the size,
  // the second the channel count.
  EXPECT_THROW(directional_deriv(img, constant_direction(3, 4, 1, 0)),
               std::invalid_argument);
  EXPECT_THROW(directional_deriv(img, Image(4, 4, 1)), std::invalid_argument);
}

TEST(StructureTensor, Ramp) {
  const Image ramp =
      make_image_fn(5, 3, 1, [](int x, int, int) { return float(x); });
  const Image t = structure_tensor(ramp);
  ASSERT_EQ(t.nchannels, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      // Channels 0, 1 and 2 hold the xx, xy and yy products. Inside, half the difference of the
      // neighbours is 1; at an edge the repeated sample leaves (1 - 0) / 2 = 0.5, whose square is
      // 0.25.
      const float edge = (x == 0 || x == 4) ? 0.25f : 1.0f;
      EXPECT_EQ(t(x, y, 0), edge);
      EXPECT_EQ(t(x, y, 1), 0.0f);
      EXPECT_EQ(t(x, y, 2), 0.0f);
    }
}

TEST(StructureTensor, DegenerateShapesAndVerticalStructures) {
  const Image column = random_image(1, 6, 1, 14);
  const Image tc = structure_tensor(column);
  const Image row = random_image(6, 1, 1, 15);
  const Image tr = structure_tensor(row);
  // A single column has no horizontal gradient, so xx and xy vanish; a single row has no vertical
  // one, so xy and yy vanish.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tc(0, i, 0), 0.0f);
    EXPECT_EQ(tc(0, i, 1), 0.0f);
    EXPECT_EQ(tr(i, 0, 1), 0.0f);
    EXPECT_EQ(tr(i, 0, 2), 0.0f);
  }
  const Image first = random_image(7, 1, 1, 16);
  // Identical rows make the vertical gradient zero, so the mixed product must be zero for
  // arbitrary stripes, borders included.
  const Image stripes =
      make_image_fn(7, 5, 1, [&](int x, int, int) { return first(x, 0, 0); });
  const Image ts = structure_tensor(stripes);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      EXPECT_EQ(ts(x, y, 1), 0.0f);
}

TEST(StructureTensor, AlphaOfColourNeverCountsAlphaOfGreyDoes) {
  Image rgba = random_image(5, 5, 4, 17);
  const Image before = structure_tensor(rgba);
  Image changed = rgba.copy();
  // Overwrites the fourth channel with a varying pattern that has gradients of its own; the tensor
  // must still match to the sample.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      changed(x, y, 3) = float(x * y) / 16.0f;
  EXPECT_TRUE(same_samples(structure_tensor(changed), before));

  Image graya = random_image(5, 5, 2, 18);
  // The copy must own its samples: if the bump below reached both images, their tensors would
  // agree and the test would fail.
  Image graya2 = graya.copy();
  graya2(2, 2, 1) += 0.5f;
  EXPECT_FALSE(same_samples(structure_tensor(graya), structure_tensor(graya2)));
}

// Each row gives j11, j12, j22 and the expected unit vector. For 4, 2, 1 the larger eigenvalue is
// 5 with eigenvector (2, 1) / sqrt(5). Of the two opposite signs the one with a non-negative y is
// expected, so a negative j12 turns x negative. A zero tensor falls back to the x axis, a NaN
// tensor to the y axis.
TEST(Dominant, EigenvectorTable) {
  struct Case {
    float j11, j12, j22, ex, ey;
  } cases[] = {
      {4, 2, 1, 0.8944272f, 0.4472136f},
      {4, -2, 1, -0.8944272f, 0.4472136f},
      {2, 1, 2, 0.7071068f, 0.7071068f},
      {1, 0.25f, 0.0625f, 0.9701425f, 0.2425356f},
      {0.0625f, 0.25f, 1, 0.2425356f, 0.9701425f},
      // A diagonal tensor: the axis of the larger component.
      {0, 0, 0, 1, 0},
      {3, 0, 1, 1, 0},
      {1, 0, 3, 0, 1},
      {NAN, NAN, NAN, 0, 1},
      // A slope too steep for a float square.
      {1, 1e-30f, 0.5f, 1, 0},
  };
  for (const Case &c : cases) {
    const Image d = dominant(make_image(1, 1, 3, {c.j11, c.j12, c.j22}));
    ASSERT_EQ(d.nchannels, 2);
    EXPECT_NEAR(d(0, 0, 0), c.ex, 1e-6)
        << c.j11 << " " << c.j12 << " " << c.j22;
    EXPECT_NEAR(d(0, 0, 1), c.ey, 1e-6)
        << c.j11 << " " << c.j12 << " " << c.j22;
  }
}

TEST(Dominant, SingularTensorGivesAUnitVector) {
  // J11 J22 = J12^2 up to rounding: one eigenvalue is zero.
  const float j11 = 0.1f, j22 = 0.3f;
  // Rounding to float can leave j12 squared slightly above j11 * j22, making the determinant a
  // tiny negative number. The result must still be a finite unit vector that obeys the sign rule.
  const float j12 = float(std::sqrt(double(j11) * double(j22)));
  const Image d = dominant(make_image(1, 1, 3, {j11, j12, j22}));
  const float ex = d(0, 0, 0), ey = d(0, 0, 1);
  EXPECT_FALSE(std::isnan(ex));
  EXPECT_NEAR(ex * ex + ey * ey, 1.0f, 1e-6);
  EXPECT_GE(ey, 0.0f);
}

TEST(Dominant, EmptyTensorGivesEmptyField) {
  // Zero width is accepted: the height survives and the three tensor channels become two direction
  // channels.
  const Image d = dominant(Image(0, 4, 3));
  EXPECT_EQ(d.width, 0);
  EXPECT_EQ(d.height, 4);
  EXPECT_EQ(d.nchannels, 2);
}

TEST(DominantDeathTest, WrongChannelCountStops) {
  // Counts on both sides of three must end the process, unlike the mismatched field above, which
  // throws. The text is a regular expression matched against the dying process's error output.
  for (int nc : {2, 4})
    EXPECT_DEATH(dominant(Image(2, 2, nc)), "st.nchannels==3");
}
