// SPDX-License-Identifier: GPL-3.0-or-later
// The public entry points: each gives the bytes of the core's reference,
// fills the caller's own storage, relays progress with its user pointer,
// prints nothing, and refuses bad arguments without touching the pixels.
#include "filter/coherence_shock.hpp"
#include "filter/filter.hpp"
#include "filter/shock_raw.h"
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

namespace {

// Goes on until the given number of calls, then asks to stop.
struct StopAfter {
  int calls_left;
  std::vector<double> fractions;
};

bool go_on_until(double fraction, void *user) {
  StopAfter *s = static_cast<StopAfter *>(user);
  s->fractions.push_back(fraction);
  return --s->calls_left > 0;
}

int c_go_on_until(double fraction, void *user) {
  return go_on_until(fraction, user) ? 1 : 0;
}

} // namespace

// A run asked to stop before step k leaves the bytes as they were and the
// float samples as a run of k steps would; one never asked gives the bytes
// of the entries without a stop. The C entries do the same with a status.
TEST(PublicApi, StoppableEntriesStopBetweenSteps) {
  const cs::Settings s = settings(); // 5 steps of 0.5
  const std::vector<unsigned char> in = random_bytes(W * H * NC, 3);
  std::vector<unsigned char> whole = in;
  cs::fast_filter_bytes_in_place(whole.data(), W, H, NC, s);
  const Image start = random_image(W, H, NC, 4);
  const ShockOptions options = {s.sigma, s.rho, s.time, 0};

  // 5 steps make 6 calls: 100 never stops.
  for (int k : {1, 3, 5, 100})
    for (int c_entry = 0; c_entry < 2; ++c_entry) {
      const std::string entry = std::string(c_entry ? "C" : "C++") +
                                ", stop before step " + std::to_string(k);
      const bool stops = k <= 5;
      std::vector<unsigned char> pixels = in;
      StopAfter stop = {k, {}};
      bool done;
      if (c_entry) {
        const int status = shock_run_bytes_stoppable(
            pixels.data(), W, H, NC, &options, c_go_on_until, &stop, 2);
        EXPECT_EQ(status, stops ? SHOCK_STATUS_STOPPED : SHOCK_STATUS_OK)
            << entry;
        done = status == SHOCK_STATUS_OK;
      } else {
        done = cs::fast_filter_bytes_stoppable(pixels.data(), W, H, NC, s,
                                               go_on_until, &stop, 2);
      }
      EXPECT_EQ(done, !stops) << entry;
      EXPECT_EQ(pixels, stops ? in : whole) << entry;
      // The bytes entries also ask within steps, so the k-th call may come
      // before step k; the stop is the last call either way.
      EXPECT_EQ(stop.fractions.size(), stops ? std::size_t(k) : 6u) << entry;

      cs::FloatImage samples = start.copy();
      cs::FloatImage k_steps = start.copy();
      cs::Settings partial = s;
      partial.time = stops ? 0.5 * (k - 1) : s.time;
      cs::fast_filter_floats_in_place(k_steps, partial);
      stop = {k, {}};
      if (c_entry)
        done = shock_run_floats_stoppable(samples.data.get(), W, H, NC,
                                          &options, c_go_on_until, &stop,
                                          2) == SHOCK_STATUS_OK;
      else
        done = cs::fast_filter_floats_stoppable(samples.data.get(), W, H, NC, s,
                                                go_on_until, &stop, 2);
      EXPECT_EQ(done, !stops) << entry;
      EXPECT_TRUE(same_samples(samples, k_steps)) << entry;
    }

  // Without a callback the run never stops; bad settings are refused.
  std::vector<unsigned char> pixels = in;
  EXPECT_TRUE(cs::fast_filter_bytes_stoppable(pixels.data(), W, H, NC, s,
                                              nullptr, nullptr));
  EXPECT_EQ(pixels, whole);
  ShockOptions bad = options;
  bad.time = 1e9;
  pixels = in;
  EXPECT_EQ(shock_run_bytes_stoppable(pixels.data(), W, H, NC, &bad, nullptr,
                                      nullptr, 0),
            SHOCK_STATUS_BAD_TIME);
  EXPECT_EQ(pixels, in);
  EXPECT_STREQ(shock_status_message(SHOCK_STATUS_STOPPED),
               "stopped by the progress callback");
}

// The bytes entries, and the floats entry asked to, stop within a step:
// asked part-way through the first step, they return at once, before any
// later call, and the caller's bytes are as they were. A run never stopped
// is asked within its steps too, with fractions that never fall.
TEST(PublicApi, StoppableEntriesStopWithinAStep) {
  const int w = 40, h = 96, nc = 4;
  cs::Settings s = settings(); // 5 steps of 0.5
  const std::vector<unsigned char> in = random_bytes(w * h * nc, 8);
  struct Ask {
    std::vector<double> fractions;
    bool stop_within_first = true;
  };
  auto go_on = [](double fraction, void *user) {
    Ask *a = static_cast<Ask *>(user);
    a->fractions.push_back(fraction);
    return !(a->stop_within_first && fraction > 0.0 && fraction < 0.2);
  };
  auto c_go_on = [](double fraction, void *user) {
    Ask *a = static_cast<Ask *>(user);
    a->fractions.push_back(fraction);
    return a->stop_within_first && fraction > 0.0 && fraction < 0.2 ? 0 : 1;
  };
  const ShockOptions options = {s.sigma, s.rho, s.time, 0};
  for (int entry = 0; entry < 3; ++entry)
    for (int threads : {1, 2}) {
      const std::string name = std::string(entry == 0   ? "C++ bytes"
                                           : entry == 1 ? "C bytes"
                                                        : "C++ floats") +
                               ", threads " + std::to_string(threads);
      std::vector<unsigned char> pixels = in;
      std::vector<float> samples(in.size(), 0.25f);
      Ask ask;
      bool done;
      if (entry == 0)
        done = cs::fast_filter_bytes_stoppable(pixels.data(), w, h, nc, s,
                                               go_on, &ask, threads);
      else if (entry == 1)
        done = shock_run_bytes_stoppable(pixels.data(), w, h, nc, &options,
                                         c_go_on, &ask,
                                         threads) == SHOCK_STATUS_OK;
      else
        done = cs::fast_filter_floats_stoppable(samples.data(), w, h, nc, s,
                                                go_on, &ask, threads, true);
      EXPECT_FALSE(done) << name;
      EXPECT_EQ(pixels, in) << name;
      ASSERT_GE(ask.fractions.size(), 2u) << name;
      EXPECT_EQ(ask.fractions.front(), 0.0) << name;
      EXPECT_GT(ask.fractions.back(), 0.0) << name;
      EXPECT_LT(ask.fractions.back(), 0.2) << name;

      Ask whole;
      whole.stop_within_first = false;
      pixels = in;
      EXPECT_TRUE(cs::fast_filter_bytes_stoppable(pixels.data(), w, h, nc, s,
                                                  go_on, &whole, threads));
      std::vector<unsigned char> plain = in;
      cs::fast_filter_bytes_in_place(plain.data(), w, h, nc, s);
      EXPECT_EQ(pixels, plain) << name;
      EXPECT_GT(whole.fractions.size(), 6u) << name;
      for (std::size_t i = 1; i < whole.fractions.size(); ++i)
        EXPECT_LE(whole.fractions[i - 1], whole.fractions[i]) << name;
      EXPECT_EQ(whole.fractions.back(), 1.0) << name;
    }
}

// More than four channels, and a chosen count of steering channels. Every
// channel moves by its own upwind step under the steering channels'
// decision, so a channel that does not steer comes out as the one
// non-steering channel of an image of the steering channels and itself;
// and the steering channels as in an image of them alone.
TEST(PublicApi, AnyChannelCountAndSteeringChannels) {
  const int w = 21, h = 13;
  const cs::Settings base = settings();
  const struct {
    int nc, steer;
  } cases[] = {{5, 0}, {5, 3}, {6, 2}, {4, 4}, {3, 1}, {7, 5}};
  for (const auto &c : cases) {
    const std::string name =
        std::to_string(c.nc) + " channels, steer " + std::to_string(c.steer);
    const Image in = random_image(w, h, c.nc, 40 + c.nc);
    cs::Settings s = base;
    s.steer_channels = c.steer;
    Image fast = in.copy(), plain = in.copy();
    cs::fast_filter_floats_in_place(fast, s, nullptr, nullptr, 2);
    cs::plain_filter_floats_in_place(plain, s);
    EXPECT_EQ(0, std::memcmp(fast.data.get(), plain.data.get(),
                             fast.size() * sizeof(float)))
        << name;
    const int m = c.steer > 0 ? c.steer : c.nc;
    // The image of channels 0..m-1 and k, steered by the first m.
    auto part = [&](int k) {
      const int pc = k < 0 ? m : m + 1;
      Image p(w, h, pc);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          for (int j = 0; j < m; ++j)
            p(x, y, j) = in(x, y, j);
          if (k >= 0)
            p(x, y, m) = in(x, y, k);
        }
      cs::Settings ps = base;
      ps.steer_channels = m;
      cs::fast_filter_floats_in_place(p, ps, nullptr, nullptr, 1);
      return p;
    };
    const Image steering = part(-1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int j = 0; j < m; ++j)
          ASSERT_EQ(fast(x, y, j), steering(x, y, j)) << name;
    for (int k = m; k < c.nc; ++k) {
      const Image one = part(k);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(fast(x, y, k), one(x, y, m)) << name << ", channel " << k;
    }
  }
  // Five or more channels steer by all of them, four by the first three.
  const Image five = random_image(w, h, 5, 9);
  cs::Settings all = base;
  all.steer_channels = 5;
  Image a = five.copy(), b = five.copy();
  cs::fast_filter_floats_in_place(a, base);
  cs::fast_filter_floats_in_place(b, all);
  EXPECT_EQ(0, std::memcmp(a.data.get(), b.data.get(), a.size() * 4));
}

TEST(PublicApi, SteeringAndLinkingAreChecked) {
  const struct {
    int nc, steer;
    bool link;
    const char *message;
  } cases[] = {
      {3, 4, false, "steer_channels is 4; it must be 0"},
      {3, -1, false, "steer_channels is -1"},
      {3, 2, true, "it takes no steer_channels"},
      {5, 0, true, "link channels is for grey, RGB and RGBA images"},
  };
  for (const auto &c : cases) {
    cs::Settings s = settings();
    s.steer_channels = c.steer;
    s.link_channels = c.link;
    std::vector<unsigned char> pixels = random_bytes(4 * 4 * c.nc, 2);
    const std::vector<unsigned char> before = pixels;
    try {
      cs::fast_filter_bytes_in_place(pixels.data(), 4, 4, c.nc, s);
      ADD_FAILURE() << c.message << ": not refused";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(pixels, before);
  }
  // The C entries: five channels filter as the C++ entry does; linked, they
  // are refused.
  std::vector<unsigned char> c_pixels = random_bytes(6 * 5 * 5, 6);
  std::vector<unsigned char> cpp_pixels = c_pixels;
  const std::vector<unsigned char> before = c_pixels;
  ShockOptions options = shock_default_options();
  EXPECT_EQ(
      shock_run_bytes(c_pixels.data(), 6, 5, 5, &options, nullptr, nullptr, 1),
      SHOCK_STATUS_OK);
  cs::fast_filter_bytes_in_place(cpp_pixels.data(), 6, 5, 5, cs::Settings());
  EXPECT_EQ(c_pixels, cpp_pixels);
  options.link_channels = 1;
  c_pixels = before;
  EXPECT_EQ(
      shock_run_bytes(c_pixels.data(), 6, 5, 5, &options, nullptr, nullptr, 1),
      SHOCK_STATUS_BAD_CHANNELS);
  EXPECT_EQ(c_pixels, before);
}
