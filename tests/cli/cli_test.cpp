// SPDX-License-Identifier: GPL-3.0-or-later
// The tool on whole files: bytes, settings, depths, profiles, bad input
// and writes that fail or are stopped.
#include "tests/cli/cli_fixture.hpp"

// Runs the command-line tool as a child process on small files written into a folder of the test's
// own, then checks exit status, messages, output and what the folder holds. Expected pixels come
// from calling the filter inside the test process: reference() for 8-bit samples,
// shock_filter_image() for 16-bit and float ones. Tests of refused input and failed writes take a
// listing() or the target's bytes first and compare afterwards. run() keeps its captured stdout
// and stderr beside the folder, not in it, so they do not show up in a listing. The test of
// stopped saves forks for itself, because run() returns after the tool has ended.
TEST_F(Cli, EightBitBytesEqualTheCore) {
  for (int nc = 1; nc <= 4; ++nc) {
    const PngData in = png8(45, 31, nc, 10 + nc);
    const std::string src = path("in" + std::to_string(nc) + ".png");
    const std::string dst = path("out" + std::to_string(nc) + ".png");
    write_png(src, in);
    const Result r = run({"--quiet", src, dst});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const PngData out = read_png(dst);
    EXPECT_EQ(out.channels, nc);
    EXPECT_EQ(out.depth, 8);
    // No settings are passed, so equality with reference() and its default arguments also pins the
    // tool's defaults: sigma 1, rho 4, time 8, channels not linked.
    EXPECT_TRUE(out.bytes == reference(in)) << nc << " channels";
  }
}

TEST_F(Cli, PnmOutputKeepsGreyAndDepth) {
  const PngData grey = png8(21, 13, 1, 7);
  write_png(path("grey.png"), grey);
  ASSERT_EQ(run({"--quiet", path("grey.png"), path("grey.pgm")}).status, 0);
  const std::vector<unsigned char> pgm = read_file(path("grey.pgm"));
  const std::string header = "P5\n21 13\n255\n";
  ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + header.size()), header);
  // Everything after the header is compared, so a missing or extra byte fails as well as a wrong
  // one: 21 x 13 grey pixels are 273 bytes.
  EXPECT_TRUE(std::vector<unsigned char>(pgm.begin() + header.size(),
                                         pgm.end()) == reference(grey));

  // A constant image comes out of the filter unchanged, so no reference is needed. 40000 is
  // 0x9C40: swapped bytes would read 16540, a trip through 8 bits would give a multiple of 257
  // such as 39835 or 40092, and blending the alpha over black would give about 24414.
  PngData deep;
  deep.width = 5;
  deep.height = 4;
  deep.channels = 4;
  deep.depth = 16;
  deep.words.assign(5 * 4 * 4, 40000);
  write_png(path("deep.png"), deep);
  ASSERT_EQ(run({"--quiet", path("deep.png"), path("deep.ppm")}).status, 0);
  const std::vector<unsigned char> ppm = read_file(path("deep.ppm"));
  const std::string deep_header = "P6\n5 4\n65535\n";
  ASSERT_EQ(std::string(ppm.begin(), ppm.begin() + deep_header.size()),
            deep_header);
  // Three words a pixel (the alpha dropped), the constant kept.
  ASSERT_EQ(ppm.size(), deep_header.size() + 5 * 4 * 3 * 2);
  // PNM stores 16-bit samples high byte first, so 0x9C then 0x40 makes 40000. The size check above
  // guarantees whole pairs, which keeps i + 1 inside the file.
  for (std::size_t i = deep_header.size(); i < ppm.size(); i += 2)
    EXPECT_EQ(ppm[i] << 8 | ppm[i + 1], 40000);
}

TEST_F(Cli, SettingsAndBinding) {
  const PngData in = png8(30, 20, 3, 5);
  write_png(path("in.png"), in);
  // Each row pairs options with the settings they must amount to. Bound rho is four times sigma:
  // 0.5 gives 2, and 10 would give 40 but is held at 32. Settings a row does not mention are
  // expected at their defaults.
  const struct {
    std::vector<std::string> options;
    double sigma, rho, time;
    bool link;
  } cases[] = {
      {{"--sigma", "2", "--rho", "3", "--time", "1.5"}, 2, 3, 1.5, false},
      {{"--sigma=2", "--rho=3", "--time=1.5"}, 2, 3, 1.5, false},
      {{"--sigma=0.5", "--bind-rho", "--time", "2"}, 0.5, 2, 2, false},
      // The binding holds rho within the dialog's range: 32, not 40.
      {{"--sigma", "10", "--bind-rho", "--time=1"}, 10, 32, 1, false},
      {{}, 1, 4, 8, false},
      {{"--link-channels", "--time=2"}, 1, 4, 2, true},
      {{"--link-channels=true"}, 1, 4, 8, true},
      {{"--link-channels=false"}, 1, 4, 8, false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(path("in.png"));
    args.push_back(path("out.png"));
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_png(path("out.png")).bytes ==
                reference(in, c.sigma, c.rho, c.time, c.link))
        << c.sigma << " " << c.rho << " " << c.time << " " << c.link;
  }
  // Linked colours are another result than the channels on their own.
  EXPECT_FALSE(reference(in, 1, 4, 8, true) == reference(in));
  // A value the option does not accept is a command-line error, status 2; trouble with the files
  // themselves gives status 1.
  const Result bad =
      run({"--link-channels=maybe", path("in.png"), path("x.png")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--link-channels: 'maybe' is not allowed"),
            std::string::npos)
      << bad.err;
}

TEST_F(Cli, SixteenBitStaysSixteenBit) {
  PngData in;
  in.width = 33;
  in.height = 21;
  in.channels = 3;
  in.depth = 16;
  // Two random bytes for each of the 33 x 21 x 3 = 2079 samples; the loop joins each pair into one
  // 16-bit word, so low bytes vary independently of high ones.
  const std::vector<unsigned char> r =
      random_bytes(std::size_t(33) * 21 * 3 * 2, 9);
  for (std::size_t i = 0; i < r.size(); i += 2)
    in.words.push_back((unsigned short)(r[i] << 8 | r[i + 1]));
  write_png(path("in16.png"), in);
  ASSERT_EQ(run({"--quiet", path("in16.png"), path("out16.png")}).status, 0);
  const PngData out = read_png(path("out16.png"));
  ASSERT_EQ(out.depth, 16);
  ASSERT_EQ(out.words.size(), in.words.size());

  // Integer samples are only scaled to 0..1 here. The perceptual() curve that the float tests
  // apply has no place in this reference.
  Image expected(33, 21, 3);
  for (std::size_t i = 0; i < in.words.size(); ++i)
    expected.data.get()[i] = float(in.words[i] / 65535.0);
  shock_filter_image(expected, {1, 4, 8}, nullptr, nullptr, 1);
  int off_by_more = 0, not_eight_bit = 0;
  for (std::size_t i = 0; i < out.words.size(); ++i) {
    // The filter's result is limited to 0..1 before scaling, as the file cannot hold more. A
    // difference of up to 1 accepts rounding either way: for 1234.6 both 1234 and 1235 pass.
    const double want =
        std::min(1.0, std::max(0.0, double(expected.data.get()[i]))) * 65535.0;
    off_by_more += std::fabs(out.words[i] - want) > 1.0;
    // An 8-bit value v widened to 16 bits is v * 257, for example 0xAB to 0xABAB. A real 16-bit
    // result hits such a multiple about once in 257 samples, so the check below asks that more
    // than half of them are not multiples.
    not_eight_bit += out.words[i] % 257 != 0;
  }
  EXPECT_EQ(off_by_more, 0);
  EXPECT_GT(not_eight_bit, int(out.words.size() / 2));
}

TEST_F(Cli, FloatFilesStayFloat) {
  const int w = 29, h = 23;
  Image img = random_image(w, h, 1, 17);
  const std::vector<float> in(img.data.get(), img.data.get() + img.size());
  save_float_tiff(path("in.tif"), w, h, in);
  Image expected(w, h, 1);
  // Float files hold linear light, so the reference goes through perceptual() before the filter
  // and back through linear() when compared. Leaving out either step would compare values on
  // different scales.
  for (std::size_t i = 0; i < in.size(); ++i)
    expected.data.get()[i] = perceptual(in[i]);
  shock_filter_image(expected, {1, 4, 8}, nullptr, nullptr, 1);

  for (const char *name : {"out.tif", "out.exr"}) {
    const Result r = run({"--quiet", path("in.tif"), path(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string format;
    const std::vector<float> out = vips_floats(path(name), format);
    EXPECT_EQ(format, "float") << name;
    ASSERT_EQ(out.size(), in.size()) << name;
    double worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      worst = std::max(
          worst, std::fabs(double(out[i]) - linear(expected.data.get()[i])));
    // vips reads EXR through 16-bit floats; the file's own channel type
    // shows that it holds 32-bit floats.
    EXPECT_LT(worst, std::string(name) == "out.exr" ? 1e-3 : 1e-5) << name;
  }
  const std::vector<unsigned char> exr = read_file(path("out.exr"));
  // A channel's entry in the EXR header: the name, its closing zero, then the pixel type as four
  // bytes, low byte first. Type 2 is FLOAT; a half channel would have 1 there.
  const unsigned char y_float[] = {'Y', 0, 2, 0, 0, 0};
  EXPECT_NE(std::search(exr.begin(), exr.end(), y_float, y_float + 6),
            exr.end());
  // An EXR input round-trips through the tool as well.
  ASSERT_EQ(run({"--quiet", "--time", "0", path("out.exr"), path("again.exr")})
                .status,
            0);
  std::string format;
  // With time 0 the second file went through reading, the curve both ways and writing but no
  // filtering, so it must match the first. Both are read through vips' 16-bit floats, hence the
  // tolerance of 1e-3.
  const std::vector<float> a = vips_floats(path("out.exr"), format),
                           b = vips_floats(path("again.exr"), format);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_NEAR(a[i], b[i], 1e-3);
}

TEST_F(Cli, ColourProfileAndCommentAreKept) {
  PngData in = png8(20, 10, 3, 3);
  in.icc = test_icc_profile();
  in.comment = "shock test";
  write_png(path("in.png"), in);
  // Checks the test's own PNG writer and reader first, so that a profile lost there is not blamed
  // on the tool.
  ASSERT_EQ(read_png(path("in.png")).icc, in.icc);
  for (const char *name : {"out.png", "out.tif", "out.jpg"}) {
    const Result r = run({"--quiet", path("in.png"), path(name)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const PngData out = read_png(path("out.png"));
  EXPECT_EQ(out.icc, in.icc);
  EXPECT_EQ(out.comment, "shock test");
  // The other writers embed the same profile bytes.
  for (const char *name : {"out.tif", "out.jpg"}) {
    // TIFF and JPEG store the profile uncompressed, so a plain search for its bytes 12 to 39 finds
    // it. PNG compresses the profile, which is why that output is decoded with read_png() instead.
    const std::vector<unsigned char> bytes = read_file(path(name));
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), in.icc.begin() + 12,
                          in.icc.begin() + 40),
              bytes.end())
        << name;
  }
}

TEST_F(Cli, BadInputGivesOneLineAndNoOutput) {
  write_png(path("good.png"), png8(40, 30, 3, 1));
  const std::vector<unsigned char> good = read_file(path("good.png"));
  write_file(path("text.jpg"), {'n', 'o', 't', ' ', 'j', 'p', 'g', '\n'});
  write_file(path("text.exr"), {'n', 'o', 't', ' ', 'e', 'x', 'r', '\n'});
  // Dropping the last 200 bytes leaves the header intact, so the file is recognised as a PNG and
  // fails later, while its pixels are read.
  write_file(path("cut.png"),
             std::vector<unsigned char>(good.begin(), good.end() - 200));
  // JPEG and EXR inputs made by the tool itself, then cut short.
  ASSERT_EQ(run({"--quiet", path("good.png"), path("whole.jpg")}).status, 0);
  ASSERT_EQ(run({"--quiet", path("good.png"), path("whole.exr")}).status, 0);
  for (const char *ext : {"jpg", "exr"}) {
    const std::vector<unsigned char> whole =
        read_file(path(std::string("whole.") + ext));
    write_file(path(std::string("cut.") + ext),
               std::vector<unsigned char>(whole.begin(),
                                          whole.begin() + whole.size() / 2));
    unlink(path(std::string("whole.") + ext).c_str());
  }
  // A 661-byte PNG whose header claims 1000000 x 1000000 pixels.
  PngData tiny = png8(1, 1, 3, 2);
  write_png(path("huge.png"), tiny);
  std::vector<unsigned char> huge = read_file(path("huge.png"));
  // After the 8-byte signature, the length and the chunk type, the width starts at byte 16 and the
  // height at 20, high byte first: 00 0F 42 40 is 1000000.
  for (int at : {16, 20}) { // IHDR width and height, then its CRC
    huge[at] = 0x00, huge[at + 1] = 0x0f, huge[at + 2] = 0x42,
    huge[at + 3] = 0x40;
  }
  // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and is stored at
  // 29, high byte first. Without a matching CRC the header would count as damaged and the size it
  // claims would not be what is tested.
  const unsigned long crc = crc32(0, huge.data() + 12, 17);
  for (int i = 0; i < 4; ++i)
    huge[29 + i] = (unsigned char)(crc >> (24 - 8 * i));
  write_file(path("huge.png"), huge);
  // Taken once all inputs exist. Each case below must leave exactly these names, so neither an
  // output nor a temporary file may remain.
  const std::vector<std::string> files = listing();

  // Status 2 stands for a command line the tool does not accept, status 1 for a file it cannot use
  // or a memory limit that is too small. The message need only occur somewhere in stderr, so rows
  // leave out the text around it.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{path("missing.png"), path("out.png")},
       1,
       "missing.png: No such file or directory"},
      {{path("text.jpg"), path("out.png")},
       1,
       "text.jpg: not an image in a format this tool reads"},
      {{path("text.exr"), path("out.png")},
       1,
       "text.exr: not an image in a format this tool reads"},
      {{path("cut.png"), path("out.png")}, 1, "cut.png: cannot be read"},
      {{path("cut.jpg"), path("out.png")}, 1, "cut.jpg: cannot be read"},
      {{path("cut.exr"), path("out.png")}, 1, "cut.exr: cannot be read"},
      {{"--in-place", path("cut.exr"), path("cut.exr")},
       1,
       "cut.exr: cannot be read"},
      {{path("huge.png"), path("out.png")},
       1,
       "huge.png: cannot be read (its header claims 1000000 x 1000000 "
       "pixels"},
      {{"--memory-limit=10K", path("good.png"), path("out.png")},
       1,
       "good.png: 40 x 30 x 3 samples need 21.1 KiB of working memory, or "
       "79.2 KiB in strips of one row; 10.0 KiB is the --memory-limit"},
      {{path("good.png"), path("out.xyz")},
       2,
       "out.xyz: unknown extension; use one of .png"},
      {{"--sigma", "nan", path("good.png"), path("out.png")},
       2,
       "--sigma: sigma is nan; it must be a number from 0.01 to 100"},
      {{"--sigma=0", path("good.png"), path("out.png")},
       2,
       "--sigma: sigma is 0; it must be a number from 0.01 to 100"},
      {{"--rho", "715827882", path("good.png"), path("out.png")},
       2,
       "--rho: rho is 715827882; it must be a number from 0.01 to 100"},
      {{"--time=1e9", path("good.png"), path("out.png")},
       2,
       "--time: time is 1e+09; it must be a number at most 1000"},
      {{"--time=1000.0001", path("good.png"), path("out.png")},
       2,
       "--time: time is 1000.0001; it must be a number at most 1000"},
      {{"--memory-limit=1", path("good.png"), path("out.png")},
       1,
       "in strips of one row; 1 byte is the --memory-limit"},
      {{"--sigma", "1.5x", path("good.png"), path("out.png")},
       2,
       "--sigma: '1.5x' is not a number"},
      {{"--jobs=0", path("good.png"), path("out.png")},
       2,
       "--jobs: '0' is not allowed"},
      {{"--quiet=yes", path("good.png"), path("out.png")},
       2,
       "--quiet takes no value"},
      {{"--memory-limit", "lots", path("good.png"), path("out.png")},
       2,
       "--memory-limit: 'lots' is not allowed"},
      {{path("good.png")}, 2, "give INPUT and OUTPUT"},
      {{path("good.png"), path("good.png")},
       1,
       "is the input file itself; give --in-place"},
  };
  for (const auto &c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Exactly one newline means one complete line: no second message and no progress output.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(listing(), files);
  }
  // --in-place allows it.
  EXPECT_EQ(run({"--in-place", path("good.png"), path("good.png")}).status, 0);
}

TEST_F(Cli, FailedWritesLeaveTheTargetAsItWas) {
  write_png(path("in.png"), png8(300, 200, 3, 8));
  for (const char *ext : {"png", "jpg", "tif", "ppm"}) {
    const std::string target = path(std::string("out.") + ext);
    // The target is first made with time 1, while the limited run uses the default of 8. A target
    // that was replaced after all would therefore differ from the bytes kept here.
    ASSERT_EQ(run({"--quiet", "--time", "1", path("in.png"), target}).status,
              0);
    const std::vector<unsigned char> before = read_file(target);
    const std::vector<std::string> files = listing();
    // 20 KiB is far below what 300 x 200 x 3 = 180000 random samples need in the ppm. As run()
    // ignores SIGXFSZ, the write fails with EFBIG, "File too large", and the tool gets to report
    // it instead of being killed.
    const Result r = run({"--quiet", path("in.png"), target}, 20 * 1024);
    EXPECT_EQ(r.status, 1) << ext << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(target) == before) << ext;
    EXPECT_EQ(listing(), files) << ext;
  }
}

TEST_F(Cli, WritesReplaceSymlinksAndKeepTheMode) {
  write_png(path("in.png"), png8(16, 12, 3, 5));
  write_file(path("victim"), {'k', 'e', 'e', 'p'});
  symlink(path("victim").c_str(), path("out.png").c_str());
  ASSERT_EQ(run({"--quiet", path("in.png"), path("out.png")}).status, 0);
  struct stat st;
  // lstat looks at the name itself. stat would follow a link that was still there and report the
  // regular file behind it, so the check would pass wrongly.
  ASSERT_EQ(lstat(path("out.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(path("victim")),
            (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));

  chmod(path("in.png").c_str(), 0600);
  ASSERT_EQ(
      run({"--quiet", "--in-place", path("in.png"), path("in.png")}).status, 0);
  ASSERT_EQ(stat(path("in.png").c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A name of 255 characters: the temporary name does not grow from it.
  const std::string long_name = std::string(251, 'n') + ".png";
  // 255 bytes is the longest file name Linux file systems commonly allow, so a temporary name made
  // by adding even one character to the output's would fail to open.
  ASSERT_EQ(run({"--quiet", path("in.png"), path(long_name)}).status, 0);
  EXPECT_EQ(read_png(path(long_name)).width, 16);
}

// True while the process has its output's temporary file open: an unnamed
// one in the folder ("#inode (deleted)") or a named one.
bool saving(pid_t pid, const std::string &dir) {
  // Each entry in this folder is a symbolic link to what the descriptor has open, which makes
  // files without a name visible too.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (!d)
    return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char target[4096];
    // readlink does not end its result with a zero byte, so the string below is built from the
    // returned length. "." and ".." are not links; they give -1 and are skipped.
    const ssize_t n =
        readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0)
      continue;
    const std::string t(target, std::size_t(n));
    // rfind with position 0 tests whether the string starts with the prefix. The kernel reports
    // resolved paths, so dir must not itself lead through a symbolic link.
    found = found || t.rfind(dir + "/#", 0) == 0 ||
            t.rfind(dir + "/.shock-filter-", 0) == 0;
  }
  closedir(d);
  return found;
}

// Whatever stops the save, even SIGKILL, no temporary file is left and the
// old output stays as it was. The tool is held with its output written to
// the temporary file but not yet in place (SHOCK_FILTER_TEST_PAUSE), and
// signalled there.
TEST_F(Cli, StoppedSaveLeavesNoTemporaryFile) {
  write_png(path("in.png"), png8(300, 200, 3, 6));
  write_file(path("out.png"), {'o', 'l', 'd'});
  // The tool's marker file goes into a second folder, so that it does not appear in the listing()
  // checked below.
  const std::string gate = make_temp_dir("shock-gate");
  const std::string waiting = gate + "/saving-out.png";
  for (int sig : {SIGTERM, SIGQUIT, SIGKILL}) {
    // A marker left from the previous signal would end the wait at once, and the next signal could
    // arrive before the save had begun. In the first round there is nothing to remove.
    unlink(waiting.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // Set in the child, after the fork, so the pause does not reach the runs of other tests.
      setenv("SHOCK_FILTER_TEST_PAUSE", ("saving:" + gate).c_str(), 1);
      execl(CLI_PATH, CLI_PATH, "--time", "0", path("in.png").c_str(),
            path("out.png").c_str(), (char *)nullptr);
      _exit(127);
    }
    // The tool waits until it is signalled; an early end is a failure.
    int status = 0;
    // waitpid with WNOHANG returns 0 while the tool is still running. The loop therefore ends
    // either when the marker appears or when the tool has ended, and the access() after it tells
    // which.
    while (access(waiting.c_str(), F_OK) != 0 &&
           waitpid(pid, &status, WNOHANG) == 0)
      usleep(1000);
    const bool held = access(waiting.c_str(), F_OK) == 0;
    ASSERT_TRUE(held) << strsignal(sig) << ": the tool ended (" << status
                      << ") before its save was held";
    // Shows that a temporary file really exists at this moment; without that, finding none after
    // the signal would prove nothing.
    EXPECT_TRUE(saving(pid, dir)) << strsignal(sig);
    kill(pid, sig);
    waitpid(pid, &status, 0);
    // SIGKILL cannot be caught, so the process is reported as killed. For the other two the tool
    // ends by itself with 128 plus the signal number: 143 for SIGTERM, 131 for SIGQUIT.
    if (sig == SIGKILL)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)
          << strsignal(sig) << " " << status;
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.png", "out.png"}))
        << strsignal(sig);
    EXPECT_EQ(read_file(path("out.png")),
              (std::vector<unsigned char>{'o', 'l', 'd'}));
  }
  remove_tree(gate);
}

// Where the file system has no unnamed files, the named temporary file
// serves: the output is whole, a failed save leaves the target as it was,
// and no temporary file stays behind.
TEST_F(Cli, NamedTemporaryFileWhereUnnamedOnesAreMissing) {
  write_png(path("in.png"), png8(300, 200, 3, 8));
  const char *asan = getenv("ASAN_OPTIONS");
  // Copied because the setenv below may invalidate the pointer getenv returned. Later the pointer
  // serves just to tell whether the variable was set at all.
  const std::string asan_before = asan ? asan : "";
  // The sanitizer's runtime is no longer the first library loaded.
  setenv("ASAN_OPTIONS", (asan_before + ":verify_asan_link_order=0").c_str(),
         1);
  // The loader reads this when a program starts, so it affects the tool run() executes and not the
  // test process already running.
  setenv("LD_PRELOAD", NO_TMPFILE_PATH, 1);
  const Result written = run({"--quiet", path("in.png"), path("out.png")});
  const Result failed =
      run({"--quiet", "--time", "1", path("in.png"), path("out.png")}, 20000);
  // The environment is restored before the first ASSERT, which would leave the test on failure and
  // pass the changed variables on to later tests.
  unsetenv("LD_PRELOAD");
  if (asan)
    setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("File too large"), std::string::npos) << failed.err;
  // The failed run used time 1, so output equal to the default reference must still be that of the
  // first run.
  EXPECT_TRUE(read_png(path("out.png")).bytes ==
              reference(read_png(path("in.png"))));
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.png", "out.png"}));
}

// A temporary file of the tool's left for more than a day (a save stopped
// by SIGKILL on a file system without unnamed files) is removed by the next
// save into its folder; anything else is left alone, whatever its name.
TEST_F(Cli, StaleTemporaryFilesAreRemoved) {
  write_png(path("in.png"), png8(8, 6, 3, 1));
  // The rows mark out the name that counts as the tool's: ".shock-filter-", 16 lower-case letters
  // or digits, ".tmp". Capitals, 15 characters, a further extension or a missing leading dot each
  // keep an old file from removal, and a recent file stays despite a matching name.
  const struct {
    std::string name;
    bool old, removed;
  } cases[] = {
      {".shock-filter-0123456789abcdef.tmp", true, true},
      {".shock-filter-zzzzzzzzzzzzzzzz.tmp", true, true},
      {".shock-filter-0123456789abcdeg.tmp", false, false}, // recent
      {".shock-filter-0123456789ABCDEF.tmp", true, false},
      {".shock-filter-0123456789abcde.tmp", true, false},
      {".shock-filter-0123456789abcdef.tmp.png", true, false},
      {"shock-filter-0123456789abcdef.tmp", true, false},
  };
  // The access time and the modification time, in the order utimensat takes them.
  const struct timespec two_days_ago[2] = {{time(nullptr) - 2 * 86400, 0},
                                           {time(nullptr) - 2 * 86400, 0}};
  for (const auto &c : cases) {
    write_file(path(c.name), {'x'});
    if (c.old)
      utimensat(AT_FDCWD, path(c.name).c_str(), two_days_ago, 0);
  }
  // Old files of that name that are not the tool's: a symbolic link, a
  // folder, a pipe, a file with a second name, another user's file (root
  // alone can make one), and the run's own input.
  std::vector<std::string> kept = {".shock-filter-symlinksymlink12.tmp",
                                   ".shock-filter-folderfolderfold.tmp",
                                   ".shock-filter-fifofifofifofifo.tmp",
                                   ".shock-filter-hardlinkhardlink.tmp",
                                   ".shock-filter-inputinputinput1.tmp",
                                   ".shock-filter-nobodynobodynobo.tmp"};
  // All names in kept fit the pattern, so what protects these entries is the kind of file, not the
  // spelling. The link's relative target is looked up from its own folder and so leads to in.png.
  symlink("in.png", path(kept[0]).c_str());
  mkdir(path(kept[1]).c_str(), 0700);
  mkfifo(path(kept[2]).c_str(), 0600);
  write_file(path("data"), {'d'});
  link(path("data").c_str(), path(kept[3]).c_str());
  const PngData input = png8(8, 6, 3, 2);
  write_png(path(kept[4]), input);
  write_file(path(kept[5]), {'x'});
  // Without the right to change the owner this would be an ordinary old file of the user's, due
  // for removal. It is dropped from the test then, and must stay last in kept for pop_back() to
  // take the right name.
  if (chown(path(kept[5]).c_str(), 65534, 65534) != 0) {
    unlink(path(kept[5]).c_str());
    kept.pop_back();
  }
  // Done after all entries exist, since writing them sets the time anew. AT_SYMLINK_NOFOLLOW ages
  // the symbolic link itself and not in.png behind it.
  for (const std::string &name : kept)
    utimensat(AT_FDCWD, path(name).c_str(), two_days_ago, AT_SYMLINK_NOFOLLOW);
  ASSERT_EQ(run({"--quiet", path(kept[4]), path("out.png")}).status, 0);
  EXPECT_TRUE(read_png(path("out.png")).bytes == reference(input));
  for (const auto &c : cases)
    EXPECT_EQ(access(path(c.name).c_str(), F_OK) != 0, c.removed) << c.name;
  for (const std::string &name : kept) {
    struct stat st;
    EXPECT_EQ(lstat(path(name).c_str(), &st), 0) << name;
  }
}

// A name is the file it names: a trailing "[...]" is no load option, the
// output is written under its own name, and an input is recognised as the
// output by the file, not by the name.
TEST_F(Cli, FileNamesAreTakenLiterally) {
  // Different seeds make the two images differ, so the output shows which file was really read.
  const PngData a = png8(20, 14, 3, 31), b = png8(20, 14, 3, 32);
  write_png(path("c.png"), a);
  write_png(path("c.png[0]"), b);
  // There is no alone.png beside it: a tool that cut off the brackets would find no file, whereas
  // for c.png[0] it would read the wrong one.
  write_png(path("alone.png[0]"), a);
  write_png(path("t.tif[page=1]"), b); // a PNG despite its name
  // The order of the rows matters: the last one overwrites c.png with the result from b, so the
  // row that reads c.png as image a has to come before it.
  const struct {
    std::string input, output;
    const PngData &read;
  } cases[] = {
      {"c.png[0]", "out.png", b},
      {"alone.png[0]", "out.png", a},
      {"t.tif[page=1]", "out.png", b},
      {"c.png", "out[1].png", a},
      // Another file than the output: written without --in-place.
      {"c.png[0]", "c.png", b},
  };
  for (const auto &c : cases) {
    const Result r = run({"--quiet", path(c.input), path(c.output)});
    ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
    EXPECT_TRUE(read_png(path(c.output)).bytes == reference(c.read))
        << c.input << " to " << c.output;
  }
  EXPECT_TRUE(read_png(path("c.png[0]")).bytes == b.bytes);
  // The same file under another name is the input itself.
  ASSERT_EQ(link(path("c.png").c_str(), path("linked.png[0]").c_str()), 0);
  // The hard link made above gives one file two names, so writing to c.png would replace the
  // input. The refusal must leave its bytes as they were.
  const std::vector<unsigned char> before = read_file(path("c.png"));
  const std::vector<std::string> files = listing();
  Result r = run({"--quiet", path("linked.png[0]"), path("c.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("c.png: is the input file itself; give --in-place"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(read_file(path("c.png")) == before);
  // Options after an output's extension are no extension.
  r = run({"--quiet", path("c.png"), path("out.png[Q=1]")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("out.png[Q=1]: unknown extension"), std::string::npos)
      << r.err;
  // Covers both refused runs: neither may have added a file, under the bracketed name or any
  // other.
  EXPECT_EQ(listing(), files);
}
