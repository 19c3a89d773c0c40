// SPDX-License-Identifier: GPL-3.0-or-later
// The plug-in beyond 8 bits, its preview, and a run killed half-way, in the
// real GIMP.
#include "filter/filter.hpp"
#include "tests/gimp/gimp_session.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>

using namespace coherence_shock::detail;

namespace {

// Checks the plug-in on deeper pixel formats, after a kill in mid-run, and in its preview, each
// time against the filter core or the untouched input. A batch is put together from
// new_image_script, the step under test and finish_script; the first opens a let* that binds IMG
// and DRW and the last closes it, so the two must be used as a pair. The image is marked clean
// after loading, so the dirty flag printed on saving tells whether the step changed it. Raw files
// carry the pixels both ways, and as and bytes_of turn them into typed values and back.
std::string new_image_script(int w, int h, int base, int precision, int type,
                             const std::string &raw) {
  return "(let* ((IMG (car (gimp-image-new-with-precision " +
         std::to_string(w) + " " + std::to_string(h) + " " +
         std::to_string(base) + " " + std::to_string(precision) +
         ")))"
         "       (DRW (car (gimp-layer-new IMG " +
         std::to_string(w) + " " + std::to_string(h) + " " +
         std::to_string(type) +
         " \"in\" 100 LAYER-MODE-NORMAL))))"
         "  (gimp-image-insert-layer IMG DRW 0 0)"
         "  (plug-in-shock-test-load-raw RUN-NONINTERACTIVE IMG DRW " +
         scheme_string(raw) +
         ")"
         "  (gimp-image-clean-all IMG)";
}

// The last parenthesis closes the let* of new_image_script. Saving comes before the image is
// deleted, and also prints the line that saved_line finds.
std::string finish_script(const std::string &raw) {
  return "  (plug-in-shock-test-save-raw RUN-NONINTERACTIVE IMG DRW " +
         scheme_string(raw) +
         ")"
         "  (gimp-image-delete IMG))";
}

// Returns what follows the file name on its line, such as "precision=250 bpp=6 dirty=1", or ""
// when the file was not reported.
std::string saved_line(const std::string &out, const std::string &file) {
  const std::size_t p = out.find("shock-test-saved: " + file + " ");
  if (p == std::string::npos)
    return "";
  // The 1 skips the space after the file name.
  const std::size_t b = p + std::strlen("shock-test-saved: ") + file.size() + 1;
  return out.substr(b, out.find('\n', p) - b);
}

// Copies instead of casting the pointer, which avoids alignment and aliasing trouble. Bytes that
// do not fill a last T are dropped: 7 bytes read as 16-bit words give 3 words.
template <typename T> std::vector<T> as(const std::vector<unsigned char> &b) {
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T> &v) {
  std::vector<unsigned char> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

} // namespace

TEST(HighBitDepth, SixteenBitAndFloatKeepTheirPrecision) {
  GimpSession session({PLUGIN_PATH, HELPER_PATH});
  const std::string dir = session.dir();
  const int w = 33, h = 21;

  std::vector<unsigned short> words;
  // Times 257 spreads a byte over the 16-bit range (255 becomes 65535), and the added term varies
  // the low bits, so that the words are not just widened bytes. Near the top the cast wraps: 255
  // at index 1 gives 65572, stored as 36. The expected result starts from the same words, so this
  // does not matter.
  for (unsigned char b : random_bytes(std::size_t(w) * h * 3, 31))
    words.push_back((unsigned short)(b * 257 + (words.size() * 37) % 251));
  write_file(dir + "/u16.in", bytes_of(words));
  const Image grey = random_image(w, h, 1, 32);
  write_file(dir + "/f32.in",
             bytes_of(std::vector<float>(grey.data.get(),
                                         grey.data.get() + grey.size())));
  // Not const, because the reference filters it in place further down, after it has been written
  // to the input file.
  std::vector<unsigned char> eight = random_bytes(std::size_t(w) * h * 3, 33);
  write_file(dir + "/u8.in", eight);

  // No settings are passed, so the expected results below use the defaults 1, 4, 8.
  const std::string call =
      "  (plug-in-coherence-shock RUN-NONINTERACTIVE IMG DRW)";
  session.run(new_image_script(w, h, 0, 250, 0, dir + "/u16.in") + call +
              finish_script(dir + "/u16.out") +
              new_image_script(w, h, 1, 650, 2, dir + "/f32.in") + call +
              finish_script(dir + "/f32.out") +
              new_image_script(w, h, 0, 150, 0, dir + "/u8.in") + call +
              finish_script(dir + "/u8.out"));
  ASSERT_TRUE(session.batch_ok()) << session.out() << session.err();
  // Three channels of 2 bytes make 6 bytes per pixel, and one float channel makes 4: the drawables
  // kept their precision. The flag dirty=1 shows that the run changed an image that was clean
  // before.
  EXPECT_EQ(saved_line(session.out(), dir + "/u16.out"),
            "precision=250 bpp=6 dirty=1");
  EXPECT_EQ(saved_line(session.out(), dir + "/f32.out"),
            "precision=650 bpp=4 dirty=1");

  // 16-bit: the float result of the core, stored back in 16 bits.
  Image expected(w, h, 3);
  for (std::size_t i = 0; i < words.size(); ++i)
    expected.data.get()[i] = float(words[i] / 65535.0);
  shock_filter_image(expected, {1, 4, 8}, nullptr, nullptr, 1);
  const std::vector<unsigned short> u16 =
      as<unsigned short>(read_file(dir + "/u16.out"));
  ASSERT_EQ(u16.size(), words.size());
  int off = 0, changed = 0;
  for (std::size_t i = 0; i < u16.size(); ++i) {
    // The core's floats may leave the range 0 to 1, which 16-bit storage cannot hold, so they are
    // clamped first.
    const double want =
        std::min(1.0, std::max(0.0, double(expected.data.get()[i]))) * 65535.0;
    // Allows one step of 65535 for rounding. A detour through 8 bits would be off by up to about
    // 128 steps, as neighbouring byte values lie 257 apart.
    off += std::fabs(u16[i] - want) > 1.0;
    changed += u16[i] != words[i];
  }
  EXPECT_EQ(off, 0);
  // Guards against a run that did nothing: of the 33 x 21 x 3 = 2079 values, more than 1039 must
  // differ from the input.
  EXPECT_GT(changed, int(u16.size() / 2));

  // 32-bit perceptual float: the core's floats exactly.
  Image fexpected = grey.copy();
  shock_filter_image(fexpected, {1, 4, 8}, nullptr, nullptr, 1);
  const std::vector<float> f32 = as<float>(read_file(dir + "/f32.out"));
  ASSERT_EQ(f32.size(), fexpected.size());
  EXPECT_EQ(
      std::memcmp(f32.data(), fexpected.data.get(), f32.size() * sizeof(float)),
      0);

  // 8-bit: still shock_raw's bytes.
  testing::internal::CaptureStdout();
  // Overwrites eight with the reference result, so the comparison below is with filtered bytes.
  // The capture keeps what the routine prints out of the test's output.
  shock_raw_reference(eight.data(), w, h, 3, 1, 4, 8, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(read_file(dir + "/u8.out") == eight);
}

TEST(Cancel, KilledRunLeavesTheImageAlone) {
  GimpSession session({PLUGIN_PATH, HELPER_PATH});
  const std::string dir = session.dir();
  const int w = 1200, h = 900;
  const std::vector<unsigned char> in =
      random_bytes(std::size_t(w) * h * 3, 41);
  write_file(dir + "/in.raw", in);
  // Our plug-in holds after its first step (SHOCK_PLUGIN_TEST_PAUSE) and is
  // killed there, as GIMP kills it when the user cancels.
  const std::string gate = dir + "/gate";
  // The folder must exist before GIMP starts, since its path is handed to the plug-in and polled
  // below.
  mkdir(gate.c_str(), 0700);
  // Uses start and not run, because the test has to act while the batch is still going. The call
  // goes through the helper, so that the failure is printed as a status line.
  session.start(new_image_script(w, h, 0, 150, 0, dir + "/in.raw") +
                    "  (plug-in-shock-test-call RUN-NONINTERACTIVE IMG DRW "
                    "\"killed\" 6 1 1 4 40)" +
                    finish_script(dir + "/out.raw"),
                "", {"SHOCK_PLUGIN_TEST_PAUSE=" + gate});
  bool killed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!killed && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string held = run_command("ls " + gate);
    // A held plug-in is seen by a file named after its process: in "filtering-4321" the number
    // starts at offset 10, and atoi stops at the newline that ls adds.
    if (held.rfind("filtering-", 0) == 0) {
      // SIGKILL cannot be caught, so no code of the plug-in gets to tidy up.
      kill(std::atoi(held.c_str() + 10), SIGKILL);
      killed = true;
    }
  }
  if (!killed)
    std::ofstream(gate + "/go");
  // Waiting before the assertion lets the batch end first, so that its output is there for the
  // failure message.
  session.wait();
  ASSERT_TRUE(killed) << "the plug-in did not hold within 10 minutes\n"
                      << session.out() << session.err();
  EXPECT_NE(
      session.out().find("shock-test-call killed: status=1 message=Procedure "
                         "'plug-in-coherence-shock' returned no return values"),
      std::string::npos)
      << session.out();
  // The batch went on after the kill and saved the image; dirty=0 says that it still counts as
  // unchanged, and the byte comparison confirms it.
  EXPECT_EQ(saved_line(session.out(), dir + "/out.raw"),
            "precision=150 bpp=3 dirty=0");
  EXPECT_TRUE(read_file(dir + "/out.raw") == in);
}

// Opens the dialog on a 1000 x 800 RGB image of the given precision (8- or
// 16-bit perceptual) with a 900 x 720 selection, takes what the first
// preview render shows, and checks that it equals what OK would produce, to
// at most the given difference in 8-bit steps.
static void check_preview(int precision, int tolerance) {
  // Declared before the session and so destroyed after it: the display outlasts the GIMP that
  // draws on it.
  Xvfb x;
  GimpSession session({PLUGIN_PATH, HELPER_PATH});
  const std::string dir = session.dir();
  // The selection leaves a margin on every side (x from 50 to 949, y from 40 to 759), so the
  // preview may also show unselected pixels.
  const int w = 1000, h = 800, sx = 50, sy = 40, sw = 900, sh = 720;
  const bool sixteen = precision == 250;
  const std::vector<unsigned char> bytes =
      random_bytes(std::size_t(w) * h * 3, 51);
  std::vector<unsigned short> words;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    words.push_back((unsigned short)(bytes[i] * 257 + i % 200));
  write_file(dir + "/in.raw", sixteen ? bytes_of(words) : bytes);
  // Time 3 (six steps) reaches 84 pixels: far less than the selection.
  session.start(
      new_image_script(w, h, 0, precision, 0, dir + "/in.raw") +
          "  (gimp-image-select-rectangle IMG CHANNEL-OP-REPLACE " +
          std::to_string(sx) + " " + std::to_string(sy) + " " +
          std::to_string(sw) + " " + std::to_string(sh) +
          ")"
          "  (plug-in-shock-test-store RUN-NONINTERACTIVE IMG DRW 32 1 1 4 3)"
          "  (plug-in-coherence-shock RUN-INTERACTIVE IMG DRW)" +
          finish_script(dir + "/out.raw"),
      x.display(), {"SHOCK_PREVIEW_DUMP=" + dir + "/preview.dump"});

  std::string id;
  {
    // With --sync xdotool waits for the window to appear, and timeout ends that wait after 120
    // seconds, which leaves id empty.
    FILE *p = popen(
        ("DISPLAY=" + x.display() +
         " timeout 120 xdotool search --sync --name '^Shock Filter$' | head -1")
            .c_str(),
        "r");
    char buf[64] = {0};
    if (p && std::fgets(buf, sizeof buf, p))
      id = buf;
    if (p)
      pclose(p);
  }
  ASSERT_FALSE(id.empty()) << "the dialog did not open";
  id.erase(id.find_last_not_of("\n") + 1);
  // The render before the dialog is shown sees a preview not yet laid out;
  // wait for the one of the shown preview.
  int px = 0, py = 0, pw = 0, ph = 0, nc = 0, used = 0;
  std::vector<unsigned char> dump;
  // Polls for about a minute, until a render at least 64 pixels wide has been dumped.
  for (int i = 0; i < 600 && pw < 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dump = read_file(dir + "/preview.dump");
    // Ends the data with a zero so that sscanf stops inside the buffer. It is taken off again
    // below, because the exact size is checked later.
    dump.push_back(0);
    // The header is five numbers, and %n records its length without counting towards the 5. With
    // an incomplete header pw goes back to 0 and the loop tries again.
    if (std::sscanf(reinterpret_cast<const char *>(dump.data()),
                    "%d %d %d %d %d%n", &px, &py, &pw, &ph, &nc, &used) != 5)
      pw = 0;
    dump.pop_back();
  }
  // Escape cancels the dialog, which lets the batch go on to save the image. It has to be sent
  // before the wait, or the batch would sit at the open dialog.
  std::system(
      ("DISPLAY=" + x.display() + " xdotool key --window " + id + " Escape")
          .c_str());
  session.wait();
  ASSERT_TRUE(session.batch_ok()) << session.out() << session.err();

  ASSERT_GE(pw, 64) << "no render of the shown preview";
  ASSERT_GE(ph, 64);
  ASSERT_EQ(nc, 3);
  // One separator byte stands between the header and the pixels.
  const unsigned char *shown = dump.data() + used + 1;
  ASSERT_EQ(dump.size(), std::size_t(used + 1) + std::size_t(pw) * ph * 3);
  // With a reach of 84 on both sides the preview must still be narrower than 900, so it can be at
  // most 731 wide.
  ASSERT_LT(pw + 2 * 84, sw) << "the preview must be a part of the selection";

  // What OK would produce: the whole selection filtered, shown in 8 bits.
  std::vector<float> result(std::size_t(w) * h * 3);
  // Holds the unfiltered image as floats from 0 to 1, which is also the expectation outside the
  // selection at 16 bits.
  for (std::size_t i = 0; i < result.size(); ++i)
    result[i] = sixteen ? float(words[i] / 65535.0) : float(bytes[i]) / 255.0f;
  std::vector<unsigned char> box(std::size_t(sw) * sh * 3);
  Image fbox(sw, sh, 3);
  for (int r = 0; r < sh; ++r)
    for (int i = 0; i < sw * 3; ++i) {
      // Offset of the sample in the full image; the first one is (40 * 1000 + 50) * 3 = 120150.
      const std::size_t src = (std::size_t(sy + r) * w + sx) * 3 + i;
      box[std::size_t(r) * sw * 3 + i] = bytes[src];
      fbox.data.get()[std::size_t(r) * sw * 3 + i] = result[src];
    }
  // The selection is filtered as an image of its own, so pixels outside it have no influence. The
  // settings 1, 4, 3 are those stored just before the dialog was opened.
  shock_filter_bytes(box.data(), sw, sh, 3, {1, 4, 3}, nullptr, nullptr, 0);
  shock_filter_image(fbox, {1, 4, 3}, nullptr, nullptr, 0);
  int worst = 0;
  for (int r = 0; r < ph; ++r)
    for (int c = 0; c < pw; ++c)
      for (int k = 0; k < 3; ++k) {
        // The dumped position is in image coordinates, so adding it places each preview pixel in
        // the image.
        const int X = px + c, Y = py + r;
        const bool inside = X >= sx && X < sx + sw && Y >= sy && Y < sy + sh;
        // Meaningful only inside the selection; outside, the differences can be negative and wrap,
        // and b is then not used.
        const std::size_t b = (std::size_t(Y - sy) * sw + (X - sx)) * 3 + k;
        const std::size_t i = (std::size_t(Y) * w + X) * 3 + k;
        int want;
        if (!sixteen)
          want = inside ? box[b] : bytes[i];
        else
          want = int(std::lround(
              std::min(1.0f, std::max(0.0f, inside ? fbox.data.get()[b]
                                                   : result[i])) *
              255.0));
        // Keeps the largest difference over all pixels and channels, so a single wrong pixel is
        // enough to fail.
        worst = std::max(
            worst, std::abs(shown[(std::size_t(r) * pw + c) * 3 + k] - want));
      }
  EXPECT_LE(worst, tolerance)
      << "preview at " << px << "," << py << " " << pw << "x" << ph;
  // Cancelled: the image is as it was.
  EXPECT_TRUE(read_file(dir + "/out.raw") ==
              (sixteen ? bytes_of(words) : bytes));
}

// At 8 bits both sides are whole bytes, so they must agree exactly.
TEST(Preview, ShowsWhatOkWillProduce) { check_preview(150, 0); }

// At 16 bits the preview shows the float result rounded to 8 bits.
TEST(Preview, SixteenBitShowsWhatOkWillProduce) { check_preview(250, 1); }
