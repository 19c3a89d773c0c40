// SPDX-License-Identifier: GPL-3.0-or-later
// The fast path against the plain routines: the same bits, whatever the
// shape, channel count, settings, number of threads and instruction set.
#include "filter/isa.hpp"
#include "filter/per_pixel.hpp"
#include "filter/shock_raw.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace coherence_shock::detail;

namespace {

bool same_bits(const Image &a, const Image &b) {
  return a.width == b.width && a.height == b.height &&
         a.nchannels == b.nchannels &&
         (a.size() == 0 || std::memcmp(a.data.get(), b.data.get(),
                                       a.size() * sizeof(float)) == 0);
}

void no_progress(double) {}

Image stripes(int w, int h, int nc) {
  return make_image_fn(w, h, nc, [](int x, int y, int k) {
    const int phase = (x * 3 + y * 5 + (y * y) / 30 + 4 * k) % 20;
    return float(phase < 10 ? phase : 20 - phase) / 10.0f;
  });
}

struct Shape {
  int w, h, nc;
};

struct Settings {
  double sigma, rho, dt;
  int steps;
};

Evolution evolution(const Settings &st, bool link) {
  return {st.dt, st.steps, st.sigma, st.rho, link};
}

// The instruction sets of the row kernels that this processor runs, each
// chosen in turn while it lives; the widest again afterwards.
class EveryIsa {
public:
  EveryIsa() : start_(active_isa()) {
    for (Isa isa : kIsas)
      if (isa_supported(isa))
        isas_.push_back(isa);
    std::string names;
    for (Isa isa : kIsas)
      names += std::string(" ") + isa_name(isa) +
               (isa_supported(isa) ? "" : " (not on this processor)");
    std::printf("instruction sets:%s\n", names.c_str());
  }
  ~EveryIsa() { force_isa(start_); }
  const std::vector<Isa> &isas() const { return isas_; }

private:
  Isa start_;
  std::vector<Isa> isas_;
};

} // namespace

TEST(FastPath, TheWidestInstructionSetIsChosen) {
  Isa widest = Isa::baseline;
  for (Isa isa : kIsas)
    if (isa_supported(isa))
      widest = isa;
  EXPECT_EQ(active_isa(), widest) << isa_name(active_isa());
  EXPECT_TRUE(isa_supported(Isa::baseline));
#if !defined(__x86_64__)
  EXPECT_FALSE(isa_supported(Isa::avx2));
  EXPECT_FALSE(force_isa(Isa::avx512));
#endif
}

TEST(FastPath, EqualsThePlainRoutines) {
  const EveryIsa every;
  const Shape shapes[] = {{1, 1, 1},   {1, 17, 3},  {23, 1, 2},   {13, 7, 4},
                          {5, 4, 3},   {67, 45, 3}, {40, 33, 1},  {31, 29, 2},
                          {70, 9, 4},  {9, 70, 5},  {301, 13, 3}, {131, 9, 2},
                          {131, 9, 4}, {140, 6, 1}, {2, 9, 4},    {3, 11, 3},
                          {1, 6, 4}};
  const Settings settings[] = {{1.0, 4.0, 0.5, 3},
                               {0.1, 1.0, 0.5, 1},
                               {2.5, 32.0, 0.5, 2},
                               {1.5, 2.0, 0.255, 2},
                               {0.0, 1.0, 0.5, 2},
                               // A row reach of exactly 32 floats: 4 channels
                               // at sigma 1.25, 2 at 2.5, 1 at rho 5.2.
                               {1.25, 5.2, 0.5, 2}};
  int seed = 1;
  for (const Shape &sh : shapes)
    for (const Settings &st : settings) {
      const Image input = (seed % 2) ? random_image(sh.w, sh.h, sh.nc, seed)
                                     : stripes(sh.w, sh.h, sh.nc);
      ++seed;
      for (bool link : {false, true}) {
        const Evolution e = evolution(st, link);
        const Image plain = shock_enhance(input, e, nullptr, nullptr);
        for (Isa isa : every.isas()) {
          ASSERT_TRUE(force_isa(isa));
          for (int threads : {1, 2, 3, 7})
            EXPECT_TRUE(same_bits(shock_enhance_fast(input, e, threads), plain))
                << sh.w << "x" << sh.h << "x" << sh.nc << " sigma " << st.sigma
                << " rho " << st.rho << " steps " << st.steps << " link "
                << link << " threads " << threads << " " << isa_name(isa);
        }
      }
    }
}

TEST(FastPath, OrientationProductRoundsAsTheQuotient) {
  // product_quotient(v, 1 / n) is float(v / n) unless it says it is unsure.
  // Near ties first: n made so that v / n lies within a few doubles of a
  // float's rounding boundary, where v * (1 / n) often rounds the other way.
  std::mt19937 bits(28);
  std::uniform_real_distribution<double> ratio(1.0, 1e6);
  const auto check = [](float v, double n, int &unsure) {
    const float p = product_quotient(v, 1.0 / n, unsure);
    const float d = float(v / n);
    return unsure || std::memcmp(&p, &d, sizeof p) == 0;
  };
  int differ = 0;
  for (int i = 0; i < 100000; ++i) {
    const float v = float(ratio(bits));
    // The boundary above float(v / r): half a float's step above it.
    const float f = float(v / ratio(bits));
    const double m = 0.5 * (double(f) + double(std::nextafter(f, 2 * f)));
    const double n = v / m;
    if (!(n >= 1.0))
      continue;
    int unsure = 0;
    ASSERT_TRUE(check(v, n, unsure)) << v << " / " << n;
    const float p = float(double(v) * (1.0 / n));
    differ += std::memcmp(&p, &f, sizeof p) != 0 && float(v / n) == f;
  }
  EXPECT_GT(differ, 0) << "no near tie where the product rounds otherwise";
  // The orientation's own chain, n = sqrt(v * v + 1), over floats of every
  // exponent whose square is finite: almost never unsure.
  int unsure_count = 0, tried = 0;
  for (int i = 0; i < 400000; ++i) {
    const std::uint32_t b = bits();
    float v;
    std::memcpy(&v, &b, sizeof v);
    const float vv = v * v;
    if (!(std::fabs(vv) <= std::numeric_limits<float>::max()))
      continue;
    int unsure = 0;
    ASSERT_TRUE(check(v, std::sqrt(double(vv) + 1.0), unsure)) << v;
    unsure_count += unsure;
    ++tried;
  }
  EXPECT_GT(tried, 100000);
  EXPECT_LT(unsure_count, 10);
}

TEST(FastPath, BinaryStepsInFloatGiveTheDoubleStepsBits) {
  // Samples from random bits (NaNs, infinities, zeros and subnormals
  // included), and samples of one scale with neighbours of others, so that
  // p0 and the shift lie up to 60 binades apart.
  std::mt19937 bits(43);
  const auto any = [&] {
    const std::uint32_t b = bits();
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
  };
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> scale(-60, 60);
  for (double dt : {0.5, 0.25, 1.0, 0x1p-24}) {
    ASSERT_TRUE(binary_step(dt));
    for (int i = 0; i < 100000; ++i) {
      float p[5];
      for (float &q : p)
        q = i % 2 ? any() : std::ldexp(unit(bits), scale(bits));
      const bool erode = bits() & 1;
      const float a = upwind(p[0], p[1], p[2], p[3], p[4], erode, dt);
      const float b =
          upwind(p[0], p[1], p[2], p[3], p[4], erode, BinaryStep{float(dt)});
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0)
          << p[0] << " " << p[1] << " " << p[2] << " " << p[3] << " " << p[4]
          << " erode " << erode << " dt " << dt;
    }
  }
  for (double dt : {0.255, 0.75, 0x1p-25, 2.0})
    EXPECT_FALSE(binary_step(dt)) << dt;
}

TEST(FastPath, LongRunsAndBandsSmallerThanTheHalo) {
  // Time 40: eighty steps; twelve rows on seven threads gives bands of one
  // or two rows under a halo of thirteen.
  const Image input = stripes(19, 12, 3);
  const Image plain = shock_enhance(input, 0.5, 80, 1.0, 4.0, no_progress);
  for (int threads : {1, 7})
    EXPECT_TRUE(same_bits(
        shock_enhance_fast(input, {0.5, 80, 1.0, 4.0, false}, threads), plain));
}

TEST(FastPath, SpecialValuesTakeTheSamePath) {
  // Also where the colours move together: a luma that is not finite gives
  // shares that are not numbers, which pull nothing.
  const EveryIsa every;
  const float inf = std::numeric_limits<float>::infinity();
  for (int nc : {3, 4}) {
    Image input = random_image(21, 17, nc, 99);
    input(3, 4, 0) = inf;
    input(10, 10, 1) = -inf;
    input(15, 2, 2) = std::numeric_limits<float>::quiet_NaN();
    input(7, 12, 0) = -0.0f;
    input(0, 16, 1) = 1e30f;
    input(20, 5, nc - 1) = -inf;
    input(11, 0, nc - 1) = std::numeric_limits<float>::quiet_NaN();
    for (bool link : {false, true}) {
      const Evolution e = {0.5, 2, 1.0, 4.0, link};
      const Image plain = shock_enhance(input, e, nullptr, nullptr);
      for (Isa isa : every.isas()) {
        ASSERT_TRUE(force_isa(isa));
        for (int threads : {1, 2})
          EXPECT_TRUE(same_bits(shock_enhance_fast(input, e, threads), plain))
              << nc << " channels, link " << link << ", threads " << threads
              << ", " << isa_name(isa);
      }
    }
  }
}

TEST(FastPath, OnlyTheRawEntryPrintsItsLines) {
  // The core is silent; shock_raw without a progress function reports each
  // step by its own lines, as the plain reference does.
  std::vector<unsigned char> fast = random_bytes(8 * 6 * 2, 5);
  std::vector<unsigned char> plain = fast;
  testing::internal::CaptureStdout();
  shock_raw_threads(fast.data(), 8, 6, 2, 1.0, 4.0, 1.0, nullptr, 3);
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines, "dt: 0.500000\niteration: 0/2\niteration: 1/2\n"
                   "Shocking complete.\n");
  testing::internal::CaptureStdout();
  shock_raw_reference(plain.data(), 8, 6, 2, 1.0, 4.0, 1.0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), lines);
  EXPECT_EQ(fast, plain);
}

TEST(FastPath, EmptyImagesAndNoSteps) {
  for (const Shape &sh : {Shape{0, 5, 3}, Shape{4, 0, 1}}) {
    const Image out = shock_enhance_fast(Image(sh.w, sh.h, sh.nc),
                                         {0.5, 3, 1.0, 4.0, false}, 2);
    EXPECT_EQ(out.width, sh.w);
    EXPECT_EQ(out.height, sh.h);
  }
  const Image input = random_image(6, 5, 3, 6);
  EXPECT_TRUE(same_bits(shock_enhance_fast(input, {0.5, 0, 1.0, 4.0, false}, 2),
                        input));
}

TEST(FastPath, RawBytesEqualTheReference) {
  for (int nc = 1; nc <= 4; ++nc) {
    std::vector<unsigned char> fast =
        random_bytes(std::size_t(57) * 41 * nc, 40 + nc);
    std::vector<unsigned char> plain = fast;
    testing::internal::CaptureStdout();
    shock_raw_reference(plain.data(), 57, 41, nc, 1.0, 4.0, 8.0, nullptr);
    shock_raw_threads(fast.data(), 57, 41, nc, 1.0, 4.0, 8.0, nullptr, 3);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fast, plain) << nc << " channels";
  }
}

TEST(FastPath, CallbackFormsReportWithUserDataAndPrintNothing) {
  std::vector<double> calls;
  const auto record = [](double f, void *user) {
    static_cast<std::vector<double> *>(user)->push_back(f);
  };
  const Image input = random_image(9, 7, 3, 8);
  const Image plain = shock_enhance(input, 0.5, 4, 1.0, 4.0, no_progress);
  testing::internal::CaptureStdout();
  Image w = input.copy();
  shock_evolve(w, {0.5, 4, 1.0, 4.0, false}, record, &calls, 2);
  Image quiet = input.copy();
  shock_evolve(quiet, {0.5, 4, 1.0, 4.0, false}, nullptr, nullptr, 2);
  Image f = input.copy();
  shock_filter_image(f, {1.0, 4.0, 2.0}, nullptr, nullptr, 1);
  std::vector<unsigned char> bytes = random_bytes(9 * 7 * 3, 9);
  std::vector<unsigned char> reference = bytes;
  shock_filter_bytes(bytes.data(), 9, 7, 3, {1.0, 4.0, 2.0}, nullptr, nullptr,
                     2);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(calls, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  EXPECT_TRUE(same_bits(w, plain));
  EXPECT_TRUE(same_bits(quiet, plain));
  EXPECT_TRUE(same_bits(f, plain));
  testing::internal::CaptureStdout();
  shock_raw_reference(reference.data(), 9, 7, 3, 1.0, 4.0, 2.0, no_progress);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bytes, reference);
}

TEST(FastPath, ConcurrentCallersShareTheWorkers) {
  // The worker threads live across calls: callers on several threads take
  // turns step by step and each gets its own bytes.
  const Image a = stripes(41, 37, 3), b = random_image(29, 53, 4, 11);
  const Image pa = shock_enhance(a, 0.5, 3, 1.0, 4.0, no_progress);
  const Image pb = shock_enhance(b, 0.5, 3, 1.5, 2.0, no_progress);
  std::vector<Image> fa, fb;
  for (int i = 0; i < 3; ++i) {
    fa.push_back(a.copy());
    fb.push_back(b.copy());
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      shock_evolve(fa[i], {0.5, 3, 1.0, 4.0, false}, nullptr, nullptr, 2 + i);
    });
    callers.emplace_back([&, i] {
      shock_evolve(fb[i], {0.5, 3, 1.5, 2.0, false}, nullptr, nullptr, 3 - i);
    });
  }
  for (std::thread &t : callers)
    t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_bits(fa[i], pa)) << i;
    EXPECT_TRUE(same_bits(fb[i], pb)) << i;
  }
}

TEST(FastPath, ForkedChildAfterTheWorkersStarted) {
  // The worker threads stay in the parent; a child still gets its bytes.
  const Image input = stripes(33, 29, 3);
  const Image plain = shock_enhance(input, 0.5, 2, 1.0, 4.0, no_progress);
  Image warm = input.copy();
  shock_evolve(warm, {0.5, 2, 1.0, 4.0, false}, nullptr, nullptr, 3);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60); // a child that hangs dies instead
    Image w = input.copy();
    shock_evolve(w, {0.5, 2, 1.0, 4.0, false}, nullptr, nullptr, 3);
    _exit(same_bits(w, plain) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
