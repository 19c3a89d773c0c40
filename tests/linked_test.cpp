// SPDX-License-Identifier: GPL-3.0-or-later
// Linked channels: colour edges sharpen without inventing colours; images
// without colour filter as before.
#include "filter/coherence_shock.hpp"
#include "filter/filter.hpp"
#include "filter/shock_raw.h"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace coherence_shock::detail;

namespace {

typedef std::array<double, 3> Rgb;

// A blurred edge from colour a (left) to colour b (right), 24 x 4.
Image colour_edge(const Rgb &a, const Rgb &b) {
  return make_image_fn(24, 4, 3, [&](int x, int, int k) {
    const double s = 0.5 * (1.0 + std::tanh((x - 11.5) / 2.5));
    return float(a[std::size_t(k)] +
                 s * (b[std::size_t(k)] - a[std::size_t(k)]));
  });
}

// Where the colour lies along the line from a to b (0 at a, 1 at b), and its
// largest per-channel distance from that line.
struct OnLine {
  double t, off;
};

OnLine on_line(const Image &img, int x, int y, const Rgb &a, const Rgb &b) {
  double dd = 0, dc = 0;
  for (int k = 0; k < 3; ++k) {
    const double d = b[std::size_t(k)] - a[std::size_t(k)];
    dd += d * d;
    dc += d * (img(x, y, k) - a[std::size_t(k)]);
  }
  const double t = dc / dd;
  double off = 0;
  for (int k = 0; k < 3; ++k) {
    const double nearest =
        a[std::size_t(k)] + t * (b[std::size_t(k)] - a[std::size_t(k)]);
    off = std::max(off, std::fabs(img(x, y, k) - nearest));
  }
  return {t, off};
}

Image filtered(const Image &in, bool link) {
  coherence_shock::Settings s;
  s.link_channels = link;
  Image out = in.copy();
  coherence_shock::fast_filter_floats_in_place(out, s);
  return out;
}

} // namespace

TEST(LinkChannels, TwoColoursStayTwoColours) {
  const struct {
    const char *name;
    Rgb a, b;
  } edges[] = {
      {"red to cyan", {1, 0, 0}, {0, 1, 1}},
      {"orange to purple", {1, 0.5, 0}, {0.5, 0, 1}},
      {"blue to yellow", {0, 0, 1}, {1, 1, 0}},
  };
  for (const auto &e : edges) {
    const Image in = colour_edge(e.a, e.b);
    const Image linked = filtered(in, true);
    const Image own = filtered(in, false);
    double linked_off = 0, own_off = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 24; ++x) {
        linked_off = std::max(linked_off, on_line(linked, x, y, e.a, e.b).off);
        own_off = std::max(own_off, on_line(own, x, y, e.a, e.b).off);
      }
    EXPECT_LE(linked_off, 2.0 / 255) << e.name;
    // Each channel on its own leaves rims off the line: the fixture shows
    // the fault that linking mends.
    EXPECT_GE(own_off, 20.0 / 255) << e.name;
    for (int y = 0; y < 4; ++y) {
      EXPECT_NEAR(on_line(linked, 0, y, e.a, e.b).t, 0.0, 1.0 / 255) << e.name;
      EXPECT_NEAR(on_line(linked, 23, y, e.a, e.b).t, 1.0, 1.0 / 255) << e.name;
      const double jump = on_line(linked, 12, y, e.a, e.b).t -
                          on_line(linked, 11, y, e.a, e.b).t;
      EXPECT_GE(jump, 0.9) << e.name << " row " << y;
    }
  }
}

TEST(LinkChannels, NoColourNoChange) {
  // Grey, with or without alpha: the bytes of the default.
  for (int nc : {1, 2}) {
    const Image in = random_image(31, 23, nc, 70 + nc);
    EXPECT_TRUE(same_samples(filtered(in, true), filtered(in, false))) << nc;
  }
  // A grey picture stored as RGB stays grey, and close to the default.
  const Image grey = random_image(31, 23, 1, 72);
  const Image rgb = make_image_fn(
      31, 23, 3, [&](int x, int y, int) { return grey(x, y, 0); });
  const Image linked = filtered(rgb, true), own = filtered(rgb, false);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 31; ++x) {
      EXPECT_EQ(linked(x, y, 0), linked(x, y, 1));
      EXPECT_EQ(linked(x, y, 0), linked(x, y, 2));
      EXPECT_NEAR(linked(x, y, 0), own(x, y, 0), 1.0 / 255) << x << "," << y;
    }
}

TEST(LinkChannels, AlphaMovesOnItsOwn) {
  // Constant alpha stays constant; the colours of RGBA move as in RGB.
  const Image rgb = random_image(19, 15, 3, 81);
  const Image rgba = make_image_fn(19, 15, 4, [&](int x, int y, int k) {
    return k < 3 ? rgb(x, y, k) : 0.75f;
  });
  const Image a = filtered(rgba, true), c = filtered(rgb, true);
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 19; ++x) {
      EXPECT_EQ(a(x, y, 3), 0.75f);
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(a(x, y, k), c(x, y, k));
    }
}

TEST(LinkChannels, CEntriesAreSilentAndEqualTheCore) {
  ShockOptions options = shock_default_options();
  EXPECT_EQ(options.link_channels, 0);
  options.link_channels = 1;
  options.time = 2.0;
  coherence_shock::Settings settings;
  settings.time = 2.0;
  settings.link_channels = true;

  const Image in = random_image(17, 13, 4, 90);
  Image expected = in.copy();
  shock_filter_image(expected, settings, nullptr, nullptr, 2);
  std::vector<unsigned char> bytes = random_bytes(17 * 13 * 4, 91);
  std::vector<unsigned char> expected_bytes = bytes;
  shock_filter_bytes(expected_bytes.data(), 17, 13, 4, settings, nullptr,
                     nullptr, 1);
  std::vector<unsigned char> raw = bytes;

  std::vector<double> calls;
  const auto record = [](double f, void *user) {
    static_cast<std::vector<double> *>(user)->push_back(f);
  };
  Image floats = in.copy();
  testing::internal::CaptureStdout();
  EXPECT_EQ(shock_run_floats(floats.data.get(), 17, 13, 4, &options, record,
                             &calls, 3),
            SHOCK_STATUS_OK);
  EXPECT_EQ(
      shock_run_bytes(bytes.data(), 17, 13, 4, &options, nullptr, nullptr, 2),
      SHOCK_STATUS_OK);
  EXPECT_EQ(shock_raw_status(raw.data(), 17, 13, 4, 1, 4, 2, nullptr, 2),
            SHOCK_STATUS_OK);
  options.sigma = 0;
  EXPECT_EQ(
      shock_run_bytes(bytes.data(), 17, 13, 4, &options, nullptr, nullptr, 2),
      SHOCK_STATUS_BAD_SIGMA);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_TRUE(same_samples(floats, expected));
  EXPECT_EQ(bytes, expected_bytes);
  EXPECT_EQ(calls, (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  // The unlinked status entry is the default's bytes.
  settings.link_channels = false;
  std::vector<unsigned char> own = random_bytes(17 * 13 * 4, 91);
  shock_filter_bytes(own.data(), 17, 13, 4, settings, nullptr, nullptr, 1);
  EXPECT_EQ(raw, own);
}
