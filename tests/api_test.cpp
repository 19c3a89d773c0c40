// SPDX-License-Identifier: GPL-3.0-or-later
// The public entry points: each gives the bytes of the core's reference,
// fills the caller's own storage, relays progress with its user pointer,
// prints nothing, and refuses bad arguments without touching the pixels.
#include "filter/coherence_shock.hpp"
#include "filter/filter.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace coherence_shock::detail;

namespace cs = coherence_shock;

namespace {

struct Calls {
  std::vector<double> fractions;
};

void record(double fraction, void *user) {
  static_cast<Calls *>(user)->fractions.push_back(fraction);
}

// The fractions rise from 0 and end with one 1.
void expect_progress(const Calls &calls, const std::string &entry) {
  ASSERT_GE(calls.fractions.size(), 2u) << entry;
  EXPECT_EQ(calls.fractions.front(), 0.0) << entry;
  EXPECT_EQ(calls.fractions.back(), 1.0) << entry;
  for (std::size_t i = 1; i < calls.fractions.size(); ++i)
    EXPECT_LT(calls.fractions[i - 1], calls.fractions[i]) << entry;
}

const int W = 23, H = 17, NC = 3;

cs::Settings settings() {
  cs::Settings s;
  s.sigma = 1.5;
  s.rho = 3.0;
  s.time = 2.5;
  return s;
}

// The plain routines, called directly.
std::vector<unsigned char> reference_bytes(const std::vector<unsigned char> &in,
                                           const cs::Settings &s) {
  std::vector<unsigned char> out = in;
  testing::internal::CaptureStdout();
  shock_raw_reference(out.data(), W, H, NC, s.sigma, s.rho, s.time,
                      [](double) {});
  testing::internal::GetCapturedStdout();
  return out;
}

} // namespace

TEST(PublicApi, BytesEntriesGiveTheReferenceBytesSilently) {
  const std::vector<unsigned char> in = random_bytes(W * H * NC, 7);
  const std::vector<unsigned char> expected = reference_bytes(in, settings());
  ASSERT_NE(expected, in);
  for (int fast = 0; fast < 2; ++fast) {
    const std::string entry = fast ? "fast" : "plain";
    std::vector<unsigned char> pixels = in;
    Calls calls;
    testing::internal::CaptureStdout();
    if (fast)
      cs::fast_filter_bytes_in_place(pixels.data(), W, H, NC, settings(),
                                     record, &calls, 2);
    else
      cs::plain_filter_bytes_in_place(pixels.data(), W, H, NC, settings(),
                                      record, &calls);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << entry;
    EXPECT_EQ(pixels, expected) << entry;
    expect_progress(calls, entry);

    // Without a progress function: the same bytes, still silent.
    pixels = in;
    testing::internal::CaptureStdout();
    if (fast)
      cs::fast_filter_bytes_in_place(pixels.data(), W, H, NC, settings());
    else
      cs::plain_filter_bytes_in_place(pixels.data(), W, H, NC, settings());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << entry;
    EXPECT_EQ(pixels, expected) << entry;
  }
}

TEST(PublicApi, FloatEntriesFillTheCallersStorage) {
  // An even and an odd step count: whatever storage a step ends in, the
  // caller's storage holds the result.
  for (double time : {2.5, 3.0}) {
    cs::Settings s = settings();
    s.time = time;
    const Image in = random_image(W, H, NC, 11);
    const cs::StepPlan plan = plan_steps(time);
    testing::internal::CaptureStdout();
    const Image expected =
        shock_enhance(in, plan.dt, plan.steps, s.sigma, s.rho, [](double) {});
    testing::internal::GetCapturedStdout();
    for (int fast = 0; fast < 2; ++fast)
      for (int pointer = 0; pointer < 2; ++pointer) {
        const std::string entry = std::string(fast ? "fast" : "plain") +
                                  (pointer ? " over a pointer" : "") +
                                  ", time " + std::to_string(time);
        cs::FloatImage image = in.copy();
        const cs::FloatImage alias = image; // shares the storage
        float *storage = image.data.get();
        Calls calls;
        testing::internal::CaptureStdout();
        if (fast && pointer)
          cs::fast_filter_floats_in_place(storage, W, H, NC, s, record, &calls,
                                          3);
        else if (fast)
          cs::fast_filter_floats_in_place(image, s, record, &calls, 3);
        else if (pointer)
          cs::plain_filter_floats_in_place(storage, W, H, NC, s, record,
                                           &calls);
        else
          cs::plain_filter_floats_in_place(image, s, record, &calls);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << entry;
        EXPECT_EQ(image.data.get(), storage) << entry;
        EXPECT_TRUE(same_samples(alias, expected)) << entry;
        expect_progress(calls, entry);
      }
  }
}

TEST(PublicApi, BadArgumentsAreRefusedAndLeaveThePixelsAlone) {
  struct Case {
    cs::Settings settings;
    int width, height, channels;
    const char *message;
  };
  cs::Settings nan_sigma, big_rho, big_time;
  nan_sigma.sigma = NAN;
  big_rho.rho = 1000;
  big_time.time = 1e9;
  const Case cases[] = {
      {nan_sigma, 4, 3, 1, "sigma is nan"},
      {big_rho, 4, 3, 1, "rho is 1000"},
      {big_time, 4, 3, 1, "time is 1e+09"},
      {cs::Settings(), -4, 3, 1, "the image is -4 x 3 pixels"},
      {cs::Settings(), 4, 3, 0, "channels is 0"},
  };
  for (const Case &c : cases)
    for (int fast = 0; fast < 2; ++fast) {
      std::vector<unsigned char> pixels(12, 77);
      try {
        if (fast)
          cs::fast_filter_bytes_in_place(pixels.data(), c.width, c.height,
                                         c.channels, c.settings);
        else
          cs::plain_filter_bytes_in_place(pixels.data(), c.width, c.height,
                                          c.channels, c.settings);
        ADD_FAILURE() << c.message << ": not refused";
      } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << e.what();
      }
      EXPECT_EQ(pixels, std::vector<unsigned char>(12, 77)) << c.message;
    }

  cs::FloatImage image = random_image(4, 3, 1, 5);
  const cs::FloatImage before = image.copy();
  EXPECT_THROW(cs::fast_filter_floats_in_place(image, big_time),
               std::invalid_argument);
  EXPECT_THROW(cs::plain_filter_floats_in_place(image, nan_sigma),
               std::invalid_argument);
  EXPECT_TRUE(same_samples(image, before));

  // The entries over float pointers check as the byte ones do.
  for (const Case &c : cases)
    for (int fast = 0; fast < 2; ++fast) {
      float *samples = image.data.get();
      try {
        if (fast)
          cs::fast_filter_floats_in_place(samples, c.width, c.height,
                                          c.channels, c.settings);
        else
          cs::plain_filter_floats_in_place(samples, c.width, c.height,
                                           c.channels, c.settings);
        ADD_FAILURE() << c.message << ": not refused";
      } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << e.what();
      }
    }
  EXPECT_TRUE(same_samples(image, before));

  for (int fast = 0; fast < 2; ++fast) {
    const char *pixels =
        fast ? "pixels is null for a 4 x 3 image" : "samples is null";
    try {
      if (fast)
        cs::fast_filter_bytes_in_place(nullptr, 4, 3, 1, {});
      else
        cs::plain_filter_floats_in_place(nullptr, 4, 3, 1, {});
      ADD_FAILURE() << pixels << ": not refused";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(pixels), std::string::npos)
          << e.what();
    }
  }
}

TEST(PublicApi, ThreadCountIsOnePerCoreUnlessGiven) {
  EXPECT_GE(cs::thread_count(), 1);
  EXPECT_EQ(cs::thread_count(-3), cs::thread_count(0));
  EXPECT_EQ(cs::thread_count(5), 5);
}
