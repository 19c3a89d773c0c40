// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog in the real GIMP under Xvfb, driven with xdotool: the sigma to
// rho binding, OK filtering the selection and storing the settings, Cancel
// changing nothing.
#include "filter/filter.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Runs one GIMP batch that opens the plug-in's dialog four times, each time on a new image loaded
// with the same bytes, while the test types into each dialog as it appears. The batch and the test
// run side by side, so the four blocks of key strokes must follow the order of the names in runs.
// Once the batch has ended, the saved layers are compared with the core's own result, and the
// printed settings and preview lines are checked.
const int W = 64, H = 48, BPP = 3;
// The script below spells these numbers out again, as 64 48 and 8 6 40 30, so both places have to
// change together.
const int SX = 8, SY = 6, SW = 40, SH = 30;

std::string read_text(const std::string &path) {
  const std::vector<unsigned char> b = read_file(path);
  return std::string(b.begin(), b.end());
}

// The input with the core's result in the selection's box.
std::vector<unsigned char> expected_after(const std::vector<unsigned char> &in,
                                          double sigma, double rho,
                                          double time) {
  return filtered_in_box(in, W, BPP, SX, SY, SW, SH, sigma, rho, time);
}

} // namespace

TEST(Dialog, BindingOkAndCancel) {
  // Declared before the session so that it is destroyed after it: the display outlasts the GIMP
  // that uses it.
  Xvfb x;
  GimpSession session({PLUGIN_PATH, HELPER_PATH});
  const std::string dir = session.dir();
  const std::vector<unsigned char> in =
      random_bytes(std::size_t(W) * H * BPP, 77);
  write_file(dir + "/in.raw", in);

  const char *runs[] = {"bound3", "bound9", "cancel", "reopen"};
  std::string script =
      "(define (run-dialog out)"
      "  (let* ((IMG (car (gimp-image-new 64 48 RGB)))"
      "         (DRW (car (gimp-layer-new IMG 64 48 RGB-IMAGE \"in\" 100 "
      "LAYER-MODE-NORMAL))))"
      "    (gimp-image-insert-layer IMG DRW 0 0)"
      "    (plug-in-shock-test-load-raw RUN-NONINTERACTIVE IMG DRW " +
      scheme_string(dir + "/in.raw") +
      ")"
      "    (gimp-image-select-rectangle IMG CHANNEL-OP-REPLACE 8 6 40 30)"
      "    (plug-in-coherence-shock RUN-INTERACTIVE IMG DRW)"
      "    (plug-in-shock-test-save-raw RUN-NONINTERACTIVE IMG DRW out)"
      "    (plug-in-shock-test-show-stored RUN-NONINTERACTIVE IMG DRW)"
      "    (gimp-image-delete IMG)))";
  for (const char *r : runs)
    script += "(run-dialog " + scheme_string(dir + "/" + r + ".out") + ")";
  const std::string trace = dir + "/dialog.trace";
  session.start(script, x.display(), {"SHOCK_DIALOG_TRACE=" + trace});

  const DialogDriver d(x.display(), "", trace);
  auto no_dialog = [&](const std::string &why) {
    // The session loads its copy of the output in wait(), so a failure before that has to read the
    // file itself.
    return why + "\n" + read_text(dir + "/batch.err");
  };
  // 1: opens bound at the defaults; sigma 3 sets rho 12; time 1; OK.
  DialogWindow w;
  std::string e = d.wait_open({}, w);
  ASSERT_EQ(e, "") << no_dialog(e);
  ASSERT_EQ(d.set_field(w, 's', "3", "sigma=3 rho=12 "), "");
  ASSERT_EQ(d.set_field(w, 't', "1", "sigma=3 rho=12 time=1 "), "");
  if (const char *shot = std::getenv("SHOCK_DIALOG_SCREENSHOT")) {
    // The picture is taken once these values have been rendered. The text is matched as a
    // substring, and its trailing space keeps time=1 from matching time=10.
    ASSERT_EQ(d.wait_state(w, "rendered", "sigma=3 rho=12 time=1 "), "");
    run_command("DISPLAY=" + x.display() + " import -window root -crop " +
                "400x500+0+0 " + shot);
  }
  ASSERT_EQ(d.keys(w, "alt+o"), "");
  ASSERT_EQ(d.wait_done(w), "");
  // 2: opens with sigma 3, rho 12, time 1; sigma 9 gives rho 32 (held at
  // the limit); the preview switched off; OK.
  DialogWindow previous = w;
  // previous has to be a copy, since wait_open clears w before it compares process ids with the
  // earlier dialog's.
  e = d.wait_open(previous, w);
  ASSERT_EQ(e, "") << no_dialog(e);
  // Sigma 3 gave rho 12, four times as much; sigma 9 would give 36, which is above the limit of
  // 32.
  ASSERT_EQ(d.set_field(w, 's', "9", "sigma=9 rho=32 time=1 "), "");
  ASSERT_EQ(d.keys_then(w, "alt+p", "preview=0"), "");
  ASSERT_EQ(d.keys(w, "alt+o"), "");
  ASSERT_EQ(d.wait_done(w), "");
  // 3: Cancel.
  previous = w;
  e = d.wait_open(previous, w);
  ASSERT_EQ(e, "") << no_dialog(e);
  // Waiting until the dialog reports sigma 2 makes sure that Cancel has a real edit to discard.
  ASSERT_EQ(d.set_field(w, 's', "2", "sigma=2 "), "");
  ASSERT_EQ(d.keys(w, "Escape"), "");
  ASSERT_EQ(d.wait_done(w), "");
  // 4: opens with what run 2 stored; OK at once.
  previous = w;
  e = d.wait_open(previous, w);
  ASSERT_EQ(e, "") << no_dialog(e);
  // No field is touched here, so the values in reopen.out can come only from what was stored.
  ASSERT_EQ(d.keys(w, "alt+o"), "");
  ASSERT_EQ(d.wait_done(w), "");
  session.wait();

  EXPECT_TRUE(session.batch_ok()) << session.out() << session.err();
  EXPECT_TRUE(read_file(dir + "/bound3.out") == expected_after(in, 3, 12, 1));
  EXPECT_TRUE(read_file(dir + "/bound9.out") == expected_after(in, 9, 32, 1));
  EXPECT_TRUE(read_file(dir + "/cancel.out") == in) << session.out();
  EXPECT_TRUE(read_file(dir + "/reopen.out") == expected_after(in, 9, 32, 1));

  // The third line repeats the second: the cancelled sigma 2 must not show up in the stored
  // settings.
  const std::string stored[] = {
      "shock-test-stored: size=32 preview=1 sigma=3 rho=12 time=1",
      "shock-test-stored: size=32 preview=0 sigma=9 rho=32 time=1",
      "shock-test-stored: size=32 preview=0 sigma=9 rho=32 time=1",
      "shock-test-stored: size=32 preview=0 sigma=9 rho=32 time=1"};
  std::size_t pos = 0;
  for (const std::string &s : stored) {
    pos = session.out().find(s, pos);
    ASSERT_NE(pos, std::string::npos) << s << "\n" << session.out();
    // Stepping past the match makes each of the three identical lines need an occurrence of its
    // own, in order.
    ++pos;
  }
  // One "preview" line per dialog; the first render printed the defaults.
  std::size_t previews = 0;
  for (std::size_t p = session.err().find("preview: 1\n");
       p != std::string::npos; p = session.err().find("preview: 1\n", p + 1))
    ++previews;
  EXPECT_EQ(previews, 4u);
  EXPECT_EQ(session.err().find("CRITICAL"), std::string::npos) << session.err();
}
