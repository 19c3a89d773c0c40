// SPDX-License-Identifier: GPL-3.0-or-later
// The plug-in in the real GIMP, headless: one batch runs every case, then
// each test compares the drawable's bytes with the filter core's.
#include "filter/filter.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

namespace {

// Runs a table of cases through the plug-in in one headless GIMP batch and checks the bytes and
// messages that come back. cases() describes each case as a piece of Scheme; SetUpTestSuite writes
// a random input file per case, wraps each piece in a run-case call and runs the whole script
// once. The tests then read the saved .out files and the lines printed by the batch. They share
// the static session and inputs, which must be filled before the first test. Settings stored by
// one case are still there for the next, so the order of the table is part of what is tested.
enum LayerType {
  RGB_IMAGE = 0,
  RGBA_IMAGE = 1,
  GRAY_IMAGE = 2,
  GRAYA_IMAGE = 3
};
// Bytes per pixel at 8 bits a channel, indexed by LayerType, so the order must follow the enum's
// values.
const int kBpp[] = {3, 4, 1, 2};
const int W = 37, H = 29;

struct Settings {
  double sigma, rho, time;
};
// What a run is expected to use when it is given no settings, or a number of arguments or a stored
// block that it does not take.
const Settings kDefaults = {1.0, 4.0, 8.0};

// The name is also the stem of the case's files, its key in inputs and the label of its helper
// call, so it must be unique. The settings are read by the tests only when filtered is true.
struct Case {
  std::string name;
  int type;
  std::string action; // Scheme, with IMG and DRW bound
  bool filtered;      // false: the drawable must come back unchanged
  Settings settings;
  int sx = 0, sy = 0, sw = 0, sh = 0; // rectangle selection when sw > 0
};

// IMG and DRW stay as free names here; the lambda that run-case receives binds them. The label is
// repeated in the printed result, where call_result looks for it. A shape of 2, 5, 6 or 7 is a
// count of arguments; 60 and 61 ask for an integer sigma and an invalid drawable, as the expected
// messages show.
std::string call(const std::string &label, int shape, int mode, double s,
                 double r, double t) {
  std::ostringstream o;
  o << "(plug-in-shock-test-call RUN-NONINTERACTIVE IMG DRW \"" << label
    << "\" " << shape << " " << mode << " " << s << " " << r << " " << t << ")";
  return o.str();
}

// Size is the length of the stored block. The cases expect a block of 32 to be used, and blocks of
// 24 and 40 to be passed over for the defaults.
std::string store(int size, double s, double r, double t) {
  std::ostringstream o;
  o << "(plug-in-shock-test-store RUN-NONINTERACTIVE IMG DRW " << size << " 1 "
    << s << " " << r << " " << t << ")";
  return o.str();
}

const std::string kDirect =
    "(plug-in-coherence-shock RUN-NONINTERACTIVE IMG DRW)";
const std::string kLastVals =
    "(plug-in-coherence-shock RUN-WITH-LAST-VALS IMG DRW)";
// Finite markers, because a real NaN or infinity would be streamed as "nan" or "inf", which the
// script could not read as a number. They must differ from values meant literally, such as the
// sigma of -1 below.
const double NaN = -1000, Inf = -1001; // decoded by the helper

// In the order the batch runs them: stored settings carry over.
std::vector<Case> cases() {
  // The first entry expects the defaults because nothing has been stored yet, so it must stay
  // first. "three-after-store" stores 2, 8, 2 and shows that a direct run ignores them;
  // "lastvals-stored" then depends on that same block. "five" and "seven" pass 2, 3, 1.5 but
  // expect the defaults, since only the six-argument form is taken.
  std::vector<Case> c = {
      {"lastvals-nothing-stored", GRAY_IMAGE, kLastVals, true, kDefaults},
      {"gray", GRAY_IMAGE, kDirect, true, kDefaults},
      {"graya", GRAYA_IMAGE, kDirect, true, kDefaults},
      {"rgb", RGB_IMAGE, kDirect, true, kDefaults},
      {"rgba", RGBA_IMAGE, kDirect, true, kDefaults},
      {"rgb-selection", RGB_IMAGE, kDirect, true, kDefaults, 10, 5, 20, 15},
      {"six", RGB_IMAGE, call("six", 6, 1, 2, 3, 1.5), true, {2, 3, 1.5}},
      {"five", GRAY_IMAGE, call("five", 5, 1, 2, 3, 1.5), true, kDefaults},
      {"seven", GRAY_IMAGE, call("seven", 7, 1, 2, 3, 1.5), true, kDefaults},
      {"mode3", GRAY_IMAGE, call("mode3", 3, 3, 2, 3, 1.5), false, kDefaults},
      {"three-after-store", GRAY_IMAGE, store(32, 2, 8, 2) + kDirect, true,
       kDefaults},
      {"lastvals-stored", GRAY_IMAGE, kLastVals, true, {2, 8, 2}},
      {"lastvals-short-block", GRAY_IMAGE, store(24, 2, 8, 2) + kLastVals, true,
       kDefaults},
      {"lastvals-long-block", GRAY_IMAGE, store(40, 2, 8, 2) + kLastVals, true,
       kDefaults},
      {"lastvals-nan-block", GRAY_IMAGE, store(32, NaN, 8, 2) + kLastVals, true,
       kDefaults},
      {"time-zero", GRAY_IMAGE, call("time-zero", 6, 1, 1, 4, 0), false,
       kDefaults},
      {"time-negative", GRAY_IMAGE, call("time-negative", 6, 1, 1, 4, -1),
       false, kDefaults},
  };
  // Each row must be refused with the drawable unchanged. The numbers reach the script in the
  // stream's short form, so 1e9 is written as 1e+09.
  const struct {
    const char *name;
    int shape;
    double s, r, t;
  } bad[] = {
      {"bad-sigma-nan", 6, NaN, 4, 8},     {"bad-sigma-zero", 6, 0, 4, 8},
      {"bad-sigma-negative", 6, -1, 4, 8}, {"bad-sigma-inf", 6, Inf, 4, 8},
      {"bad-sigma-huge", 6, 1e9, 4, 8},    {"bad-rho-zero", 6, 1, 0, 8},
      {"bad-rho-nan", 6, 1, NaN, 8},       {"bad-time-inf", 6, 1, 4, Inf},
      {"bad-time-nan", 6, 1, 4, NaN},      {"bad-time-huge", 6, 1, 4, 2e9},
      {"bad-sigma-int32", 60, 1, 4, 8},    {"bad-two-params", 2, 1, 4, 8},
  };
  for (auto b : bad)
    c.push_back({b.name, RGB_IMAGE, call(b.name, b.shape, 1, b.s, b.r, b.t),
                 false, kDefaults});
  c.push_back({"drawable-invalid", RGB_IMAGE,
               call("drawable-invalid", 61, 1, 1, 4, 8), false, kDefaults});
  // The action makes DRW the active layer again at its end, because run-case saves the active
  // drawable and a newly inserted group would otherwise be it. The search text below includes the
  // label, so that the replacement hits the plug-in call and not the later "IMG DRW" of that last
  // step.
  c.push_back({"layer-group", RGB_IMAGE,
               "(let ((group (car (gimp-layer-group-new IMG))))"
               "  (gimp-image-insert-layer IMG group 0 0)" +
                   call("layer-group", 3, 1, 1, 4, 8) +
                   "  (gimp-image-set-active-layer IMG DRW))",
               false, kDefaults});
  // The group stands in for DRW in the call above.
  c.back().action.replace(c.back().action.find("IMG DRW \"layer-group\""),
                          std::string("IMG DRW").size(), "IMG group");
  // The layer is moved to 100, 100 while the selection covers 0 to 8 in both directions, so the
  // two do not overlap. This counts as success with nothing to do, not as an error.
  c.push_back({"selection-misses", RGB_IMAGE,
               "(gimp-layer-set-offsets DRW 100 100)"
               "(gimp-image-select-rectangle IMG CHANNEL-OP-REPLACE 0 0 9 9)" +
                   call("selection-misses", 3, 1, 1, 4, 8),
               false, kDefaults});
  // The indexed layer's bytes are saved before the call, to show that the
  // refused call leaves them alone.
  c.push_back({"indexed", RGB_IMAGE,
               "(gimp-image-convert-indexed IMG 0 0 16 FALSE FALSE \"\")"
               "(set! DRW (car (gimp-image-get-active-drawable IMG)))"
               "(plug-in-shock-test-save-raw RUN-NONINTERACTIVE IMG DRW "
               "@BEFORE@)" +
                   call("indexed", 3, 1, 1, 4, 8),
               false, kDefaults});
  return c;
}

class NonInteractive : public testing::Test {
protected:
  // Runs once for the suite, so that GIMP starts a single time for the whole table.
  static void SetUpTestSuite() {
    session = std::make_unique<GimpSession>(
        std::vector<std::string>{PLUGIN_PATH, HELPER_PATH});
    const std::string &dir = session->dir();
    // Types 0 and 1 are the colour layers, hence the test for type < 2. The result is saved from
    // the active drawable and not from DRW, because the indexed case sets DRW anew inside its
    // lambda, which leaves the DRW of run-case as it was.
    std::string script =
        "(define (run-case type raw out sel action)"
        "  (let* ((IMG (car (gimp-image-new " +
        std::to_string(W) + " " + std::to_string(H) +
        " (if (< type 2) RGB GRAY))))"
        "         (DRW (car (gimp-layer-new IMG " +
        std::to_string(W) + " " + std::to_string(H) +
        " type \"in\" 100 LAYER-MODE-NORMAL))))"
        "    (gimp-image-insert-layer IMG DRW 0 0)"
        "    (plug-in-shock-test-load-raw RUN-NONINTERACTIVE IMG DRW raw)"
        "    (if sel (gimp-image-select-rectangle IMG CHANNEL-OP-REPLACE"
        "              (car sel) (cadr sel) (caddr sel) (cadddr sel)))"
        "    (action IMG DRW)"
        "    (plug-in-shock-test-save-raw RUN-NONINTERACTIVE IMG"
        "      (car (gimp-image-get-active-drawable IMG)) out)"
        "    (gimp-image-delete IMG)))";
    // Each case gets its own seed, so the output of one case cannot pass for that of another.
    int seed = 100;
    for (const Case &c : cases()) {
      const std::vector<unsigned char> in =
          random_bytes(std::size_t(W) * H * kBpp[c.type], seed++);
      // Kept in memory as well, since the tests need the input to compute the expected result or
      // to show that nothing changed.
      inputs[c.name] = in;
      write_file(dir + "/" + c.name + ".in", in);
      std::ostringstream sel;
      // The selection becomes a quoted list such as '(10 5 20 15), or #f, which makes run-case
      // skip the selection step.
      if (c.sw > 0)
        sel << "'(" << c.sx << " " << c.sy << " " << c.sw << " " << c.sh << ")";
      else
        sel << "#f";
      std::string action = c.action;
      // cases() does not know the session's folder, so the path is filled in here. The 8 is the
      // length of the placeholder.
      const std::size_t before = action.find("@BEFORE@");
      if (before != std::string::npos)
        action.replace(before, 8,
                       scheme_string(dir + "/" + c.name + ".before"));
      script += "(run-case " + std::to_string(c.type) + " " +
                scheme_string(dir + "/" + c.name + ".in") + " " +
                scheme_string(dir + "/" + c.name + ".out") + " " + sel.str() +
                " (lambda (IMG DRW) " + action + "))";
    }
    // Must come last: it prints the block that is still stored after every case has run, for
    // NonInteractiveRunsStoreNothing.
    script += "(plug-in-shock-test-show-stored RUN-NONINTERACTIVE 0 0)";
    session->run(script);
  }
  // The session has to outlive the last test, because the tests read files from its folder.
  static void TearDownTestSuite() { session.reset(); }

  static std::vector<unsigned char> output(const std::string &name) {
    return read_file(session->dir() + "/" + name + ".out");
  }

  static std::unique_ptr<GimpSession> session;
  static std::map<std::string, std::vector<unsigned char>> inputs;
};

std::unique_ptr<GimpSession> NonInteractive::session;
std::map<std::string, std::vector<unsigned char>> NonInteractive::inputs;

// Without a box the whole W x H drawable is filtered, which is the expectation for a case without
// a selection.
std::vector<unsigned char> filtered(const std::vector<unsigned char> &bytes,
                                    int bpp, Settings s, int x = 0, int y = 0,
                                    int w = W, int h = H) {
  return filtered_in_box(bytes, W, bpp, x, y, w, h, s.sigma, s.rho, s.time);
}

// Returns the rest of the line after the label: "shock-test-call six: status=3 message=" gives
// "status=3 message=". The colon in the key keeps a label from matching a longer one that starts
// the same way. A missing line gives a text that equals none of the expected results, so the
// comparison fails.
std::string call_result(const std::string &out, const std::string &label) {
  const std::string key = "shock-test-call " + label + ": ";
  const std::size_t p = out.find(key);
  if (p == std::string::npos)
    return "(no result)";
  return out.substr(p + key.size(), out.find('\n', p) - p - key.size());
}

} // namespace

TEST_F(NonInteractive, BatchRanWithoutErrors) {
  EXPECT_TRUE(session->batch_ok()) << session->out() << session->err();
  EXPECT_NE(
      session->out().find("Shocking raw filter: 1.000000 4.000000 8.000000\n"),
      std::string::npos);
}

TEST_F(NonInteractive, DrawableBytesEqualTheCore) {
  for (const Case &c : cases()) {
    if (!c.filtered)
      continue;
    const std::vector<unsigned char> &in = inputs[c.name];
    const std::vector<unsigned char> expected =
        c.sw > 0
            ? filtered(in, kBpp[c.type], c.settings, c.sx, c.sy, c.sw, c.sh)
            : filtered(in, kBpp[c.type], c.settings);
    // Without this, a case on which the filter does nothing would pass even if the plug-in never
    // ran.
    ASSERT_NE(expected, in) << c.name << ": the case must change something";
    EXPECT_TRUE(output(c.name) == expected) << c.name;
  }
}

TEST_F(NonInteractive, RefusedCallsLeaveTheDrawableAlone) {
  // The status is GIMP's own: 0 is an execution error, 1 a calling error and 3 success. A time of
  // 0 or less therefore succeeds without changing anything, while a value out of range is the
  // caller's error.
  const std::map<std::string, std::string> expected = {
      {"time-zero", "status=3 message="},
      {"time-negative", "status=3 message="},
      {"bad-sigma-nan", "status=1 message=Shock filter: sigma is nan; it must "
                        "be a number from 0.01 to 100"},
      {"bad-sigma-zero", "status=1 message=Shock filter: sigma is 0; it must "
                         "be a number from 0.01 to 100"},
      {"bad-sigma-negative", "status=1 message=Shock filter: sigma is -1; it "
                             "must be a number from 0.01 to 100"},
      {"bad-sigma-inf", "status=1 message=Shock filter: sigma is inf; it must "
                        "be a number from 0.01 to 100"},
      {"bad-sigma-huge", "status=1 message=Shock filter: sigma is 1e+09; it "
                         "must be a number from 0.01 to 100"},
      {"bad-rho-zero", "status=1 message=Shock filter: rho is 0; it must be a "
                       "number from 0.01 to 100"},
      {"bad-rho-nan", "status=1 message=Shock filter: rho is nan; it must be a "
                      "number from 0.01 to 100"},
      {"bad-time-inf", "status=1 message=Shock filter: time is inf; it must be "
                       "a number at most 1000 (0 or less changes nothing)"},
      {"bad-time-nan", "status=1 message=Shock filter: time is nan; it must be "
                       "a number at most 1000 (0 or less changes nothing)"},
      {"bad-time-huge", "status=1 message=Shock filter: time is 2e+09; it must "
                        "be a number at most 1000 (0 or less changes nothing)"},
      {"bad-sigma-int32",
       "status=1 message=Shock filter: sigma (argument 4) must be a FLOAT"},
      {"bad-two-params", "status=1 message=Shock filter: 2 arguments given; it "
                         "needs run-mode, image and drawable"},
      {"mode3", "status=1 message=Shock filter: run mode 3 is not one of "
                "RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) or "
                "RUN-WITH-LAST-VALS (2)"},
      {"drawable-invalid",
       "status=1 message=Shock filter: drawable -1 is not a valid drawable"},
      {"layer-group", "status=1 message=Shock filter works on layers, not on "
                      "layer groups; select a layer inside the group"},
      {"selection-misses", "status=3 message="},
      {"indexed",
       "status=0 message=Shock filter works on RGB and grayscale layers; "
       "convert an indexed image to RGB first (Image > Mode > RGB)"},
  };
  for (const auto &e : expected) {
    EXPECT_EQ(call_result(session->out(), e.first), e.second) << e.first;
    // The indexed layer no longer holds the RGB bytes that were loaded, so it is compared with the
    // copy saved after the conversion instead.
    if (e.first != "indexed") {
      EXPECT_TRUE(output(e.first) == inputs[e.first]) << e.first;
    }
  }
  const std::vector<unsigned char> indexed = output("indexed");
  // Two empty results would compare equal below and prove nothing.
  EXPECT_FALSE(indexed.empty());
  EXPECT_TRUE(indexed == read_file(session->dir() + "/indexed.before"));
}

// All three calls succeed, so the status alone does not tell which settings were used.
// DrawableBytesEqualTheCore does: it expects 2, 3, 1.5 for "six" and the defaults for the other
// two.
TEST_F(NonInteractive, SixParametersAreTakenFiveAndSevenAreNot) {
  EXPECT_EQ(call_result(session->out(), "six"), "status=3 message=");
  EXPECT_EQ(call_result(session->out(), "five"), "status=3 message=");
  EXPECT_EQ(call_result(session->out(), "seven"), "status=3 message=");
}

// Many non-interactive calls with settings of their own follow that store, so finding its block at
// the end shows that they did not overwrite it.
TEST_F(NonInteractive, NonInteractiveRunsStoreNothing) {
  // The last block stored by the test was the 32-byte one with NaN sigma.
  EXPECT_NE(session->out().find(
                "shock-test-stored: size=32 preview=1 sigma=nan rho=8 time=2"),
            std::string::npos)
      << session->out();
}
