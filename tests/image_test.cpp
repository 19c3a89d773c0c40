// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/image.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using vorn::Image;

// The offset is (y * width + x) * nchannels + c, so (2, 1, 1) is (3 + 2) * 2 + 1 = 11, the last of
// 12 samples.
TEST(Image, InterleavedRowMajorLayout) {
  Image<float> img(3, 2, 2);
  float *base = img.data.get();
  EXPECT_EQ(&img(1, 0, 0), base + 2);
  EXPECT_EQ(&img(2, 1, 1), base + 11);
  EXPECT_EQ(img.size(), 12u);
}

TEST(Image, AssignmentSharesCopyDoesNot) {
  Image<float> a(2, 2, 1);
  a.fill(1.0f);
  Image<float> b(1, 1, 1);
  b = a;
  // Both images now own one buffer, so the write through b below shows in a.
  EXPECT_EQ(a.data.use_count(), 2);
  b(1, 1, 0) = 7.0f;
  EXPECT_EQ(a(1, 1, 0), 7.0f);

  // Taking the copy drops b's share, which brings a's count back to 1; the 7 written earlier is
  // copied along.
  b = a.copy();
  EXPECT_EQ(a.data.use_count(), 1);
  b(0, 0, 0) = 9.0f;
  EXPECT_EQ(a(0, 0, 0), 1.0f);
  EXPECT_EQ(b(1, 1, 0), 7.0f);
}

TEST(Image, SharedSamplesOutliveOneOwner) {
  Image<float> keep(2, 1, 1);
  {
    Image<float> other(2, 1, 1);
    other(0, 0, 0) = 3.0f;
    other(1, 0, 0) = 4.0f;
    keep = other;
  }
  // The inner image's end gave up its share, leaving keep as sole owner.
  EXPECT_EQ(keep.data.use_count(), 1);
  EXPECT_EQ(keep(0, 0, 0), 3.0f);
  EXPECT_EQ(keep(1, 0, 0), 4.0f);
}

// With a single owner, an assignment that released the old samples before taking the new ones
// would lose them here.
TEST(Image, SelfAssignmentKeepsSamplesAndCount) {
  Image<float> a(1, 1, 1);
  a(0, 0, 0) = 5.0f;
  Image<float> &alias = a;
  a = alias;
  EXPECT_EQ(a.data.use_count(), 1);
  EXPECT_EQ(a(0, 0, 0), 5.0f);
}

// One zero dimension makes the size 0, yet the other dimension and the channel count must survive
// the copy.
TEST(Image, EmptyImagesCopyFillAndScale) {
  for (auto dims : {std::make_pair(0, 3), std::make_pair(3, 0)}) {
    Image<float> e(dims.first, dims.second, 2);
    Image<float> c = e.copy();
    EXPECT_EQ(c.width, dims.first);
    EXPECT_EQ(c.height, dims.second);
    EXPECT_EQ(c.nchannels, 2);
    EXPECT_EQ(c.size(), 0u);
    c.fill(1.0f);
    c.scale(2.0);
  }
}

TEST(Image, CopyOfKernelIsIndependent) {
  Image<float> k(3, 3, 1);
  for (int i = 0; i < 9; ++i)
    k.data.get()[i] = float(i) - 4.0f;
  Image<float> c = k.copy();
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(c.data.get()[i], k.data.get()[i]);
  c(1, 1, 0) = 100.0f;
  // The centre is sample 4, filled with 4 - 4 = 0.
  EXPECT_EQ(k(1, 1, 0), 0.0f);
}

TEST(Image, ScaleRoundsEachProductToFloat) {
  Image<float> img(1, 1, 1);
  img(0, 0, 0) = 3.0f;
  const double q = 1.0 / 3.0;
  img.scale(q);
  EXPECT_EQ(img(0, 0, 0), float(3.0 * q));
}

TEST(Image, NegativeDimensionNamesTheValue) {
  try {
    Image<float> bad(4, -2, 1);
    FAIL() << "a negative height was accepted";
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("height -2"), std::string::npos)
        << e.what();
  }
}

// The product is near 2^93, beyond a 64-bit size; a plain std::bad_alloc would not pass.
TEST(Image, OverflowingSizeIsRefused) {
  EXPECT_THROW(Image<float>(2147483647, 2147483647, 2147483647),
               std::bad_array_new_length);
}
