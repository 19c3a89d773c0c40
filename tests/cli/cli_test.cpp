// SPDX-License-Identifier: GPL-3.0-or-later
// shock-filter on real files: its bytes against the filter core's, bit
// depths kept, errors reported without output, nothing half-written.
#include "filter/coherence_shock.hpp"
#include "filter/filter.hpp"
#include "filter/settings.h"
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/png_io.hpp"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>
#include <gtest/gtest.h>
#include <half.h>
#include <vips/vips.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

using namespace coherence_shock::detail;

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

class Cli : public testing::Test {
protected:
  void SetUp() override { dir = make_temp_dir("shock-cli"); }
  void TearDown() override { remove_tree(dir); }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  // Runs the tool with the given file-size limit in bytes (0: none) and
  // SIGXFSZ ignored, as `trap '' XFSZ; ulimit -f` would; a run that takes
  // more than a minute is stopped.
  Result run(const std::vector<std::string> &args,
             rlim_t file_size_limit = 0) const {
    const std::string out = dir + "-stdout", err = dir + "-stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      if (file_size_limit) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit rl = {file_size_limit, file_size_limit};
        setrlimit(RLIMIT_FSIZE, &rl);
      }
      std::vector<char *> argv{const_cast<char *>(CLI_PATH)};
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(CLI_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::vector<unsigned char> o = read_file(out), e = read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
};

PngData png8(int w, int h, int nc, std::uint32_t seed) {
  PngData p;
  p.width = w;
  p.height = h;
  p.channels = nc;
  p.bytes = random_bytes(std::size_t(w) * h * nc, seed);
  return p;
}

std::vector<unsigned char> reference(PngData p, double sigma = 1,
                                     double rho = 4, double time = 8,
                                     bool link_channels = false) {
  coherence_shock::Settings s;
  s.sigma = sigma;
  s.rho = rho;
  s.time = time;
  s.link_channels = link_channels;
  coherence_shock::plain_filter_bytes_in_place(p.bytes.data(), p.width,
                                               p.height, p.channels, s);
  return p.bytes;
}

// A one-channel float image read with vips (EXR comes back as RGBA: its
// first band is the grey), and the name of the format the file stores.
std::vector<float> vips_floats(const std::string &file, std::string &format) {
  VipsImage *im = vips_image_new_from_file(file.c_str(), nullptr);
  if (!im)
    return {};
  format = vips_enum_nick(VIPS_TYPE_BAND_FORMAT, im->BandFmt);
  VipsImage *band = nullptr, *f = nullptr;
  vips_extract_band(im, &band, 0, nullptr);
  vips_cast(band, &f, VIPS_FORMAT_FLOAT, nullptr);
  std::size_t size = 0;
  float *mem = static_cast<float *>(vips_image_write_to_memory(f, &size));
  std::vector<float> v(mem, mem + size / sizeof(float));
  g_free(mem);
  g_object_unref(f);
  g_object_unref(band);
  g_object_unref(im);
  return v;
}

void save_float_tiff(const std::string &file, int w, int h,
                     const std::vector<float> &v) {
  VipsImage *im = vips_image_new_from_memory(v.data(), v.size() * 4, w, h, 1,
                                             VIPS_FORMAT_FLOAT);
  vips_tiffsave(im, file.c_str(), nullptr);
  g_object_unref(im);
}

// The sRGB curve: float files hold linear light and are filtered on the
// perceptual values.
float perceptual(float v) {
  return v <= 0.0031308f ? float(v * 12.92)
                         : float(1.055 * std::pow(double(v), 1 / 2.4) - 0.055);
}
float linear(float v) {
  return v <= 0.04045f ? float(v / 12.92)
                       : float(std::pow((v + 0.055) / 1.055, 2.4));
}

} // namespace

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
  EXPECT_TRUE(std::vector<unsigned char>(pgm.begin() + header.size(),
                                         pgm.end()) == reference(grey));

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
  for (std::size_t i = deep_header.size(); i < ppm.size(); i += 2)
    EXPECT_EQ(ppm[i] << 8 | ppm[i + 1], 40000);
}

TEST_F(Cli, SettingsAndBinding) {
  const PngData in = png8(30, 20, 3, 5);
  write_png(path("in.png"), in);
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
  const std::vector<unsigned char> r =
      random_bytes(std::size_t(33) * 21 * 3 * 2, 9);
  for (std::size_t i = 0; i < r.size(); i += 2)
    in.words.push_back((unsigned short)(r[i] << 8 | r[i + 1]));
  write_png(path("in16.png"), in);
  ASSERT_EQ(run({"--quiet", path("in16.png"), path("out16.png")}).status, 0);
  const PngData out = read_png(path("out16.png"));
  ASSERT_EQ(out.depth, 16);
  ASSERT_EQ(out.words.size(), in.words.size());

  Image expected(33, 21, 3);
  for (std::size_t i = 0; i < in.words.size(); ++i)
    expected.data.get()[i] = float(in.words[i] / 65535.0);
  shock_filter_image(expected, {1, 4, 8}, nullptr, nullptr, 1);
  int off_by_more = 0, not_eight_bit = 0;
  for (std::size_t i = 0; i < out.words.size(); ++i) {
    const double want =
        std::min(1.0, std::max(0.0, double(expected.data.get()[i]))) * 65535.0;
    off_by_more += std::fabs(out.words[i] - want) > 1.0;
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
  const unsigned char y_float[] = {'Y', 0, 2, 0, 0, 0};
  EXPECT_NE(std::search(exr.begin(), exr.end(), y_float, y_float + 6),
            exr.end());
  // An EXR input round-trips through the tool as well.
  ASSERT_EQ(run({"--quiet", "--time", "0", path("out.exr"), path("again.exr")})
                .status,
            0);
  std::string format;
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
  for (int at : {16, 20}) { // IHDR width and height, then its CRC
    huge[at] = 0x00, huge[at + 1] = 0x0f, huge[at + 2] = 0x42,
    huge[at + 3] = 0x40;
  }
  const unsigned long crc = crc32(0, huge.data() + 12, 17);
  for (int i = 0; i < 4; ++i)
    huge[29 + i] = (unsigned char)(crc >> (24 - 8 * i));
  write_file(path("huge.png"), huge);
  const std::vector<std::string> files = listing();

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
    ASSERT_EQ(run({"--quiet", "--time", "1", path("in.png"), target}).status,
              0);
    const std::vector<unsigned char> before = read_file(target);
    const std::vector<std::string> files = listing();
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
  ASSERT_EQ(lstat(path("out.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(path("victim")),
            (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));

  chmod(path("in.png").c_str(), 0600);
  ASSERT_EQ(
      run({"--quiet", "--in-place", path("in.png"), path("in.png")}).status, 0);
  ASSERT_EQ(stat(path("in.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A name of 255 characters: the temporary name does not grow from it.
  const std::string long_name = std::string(251, 'n') + ".png";
  ASSERT_EQ(run({"--quiet", path("in.png"), path(long_name)}).status, 0);
  EXPECT_EQ(read_png(path(long_name)).width, 16);
}

// True while the process has its output's temporary file open: an unnamed
// one in the folder ("#inode (deleted)") or a named one.
bool saving(pid_t pid, const std::string &dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (!d)
    return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char target[4096];
    const ssize_t n =
        readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0)
      continue;
    const std::string t(target, std::size_t(n));
    found = found || t.rfind(dir + "/#", 0) == 0 ||
            t.rfind(dir + "/.shock-filter-", 0) == 0;
  }
  closedir(d);
  return found;
}

// Whatever stops the save, even SIGKILL, no temporary file is left and the
// old output stays as it was.
TEST_F(Cli, StoppedSaveLeavesNoTemporaryFile) {
  write_png(path("in.png"), png8(3000, 2000, 3, 6));
  write_file(path("out.png"), {'o', 'l', 'd'});
  for (int sig : {SIGTERM, SIGQUIT, SIGKILL}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(CLI_PATH, CLI_PATH, "--time", "0", path("in.png").c_str(),
            path("out.png").c_str(), (char *)nullptr);
      _exit(127);
    }
    bool seen = false;
    for (int i = 0; i < 60000 && !seen; ++i)
      if (!(seen = saving(pid, dir)))
        usleep(500);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(seen) << strsignal(sig);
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
}

// Where the file system has no unnamed files, the named temporary file
// serves: the output is whole, a failed save leaves the target as it was,
// and no temporary file stays behind.
TEST_F(Cli, NamedTemporaryFileWhereUnnamedOnesAreMissing) {
  write_png(path("in.png"), png8(300, 200, 3, 8));
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string asan_before = asan ? asan : "";
  // The sanitizer's runtime is no longer the first library loaded.
  setenv("ASAN_OPTIONS", (asan_before + ":verify_asan_link_order=0").c_str(),
         1);
  setenv("LD_PRELOAD", NO_TMPFILE_PATH, 1);
  const Result written = run({"--quiet", path("in.png"), path("out.png")});
  const Result failed =
      run({"--quiet", "--time", "1", path("in.png"), path("out.png")}, 20000);
  unsetenv("LD_PRELOAD");
  if (asan)
    setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("File too large"), std::string::npos) << failed.err;
  EXPECT_TRUE(read_png(path("out.png")).bytes ==
              reference(read_png(path("in.png"))));
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.png", "out.png"}));
}

// A temporary file of the tool's left for more than a day (a save stopped
// by SIGKILL on a file system without unnamed files) is removed by the next
// save into its folder; anything else is left alone, whatever its name.
TEST_F(Cli, StaleTemporaryFilesAreRemoved) {
  write_png(path("in.png"), png8(8, 6, 3, 1));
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
  symlink("in.png", path(kept[0]).c_str());
  mkdir(path(kept[1]).c_str(), 0700);
  mkfifo(path(kept[2]).c_str(), 0600);
  write_file(path("data"), {'d'});
  link(path("data").c_str(), path(kept[3]).c_str());
  const PngData input = png8(8, 6, 3, 2);
  write_png(path(kept[4]), input);
  write_file(path(kept[5]), {'x'});
  if (chown(path(kept[5]).c_str(), 65534, 65534) != 0) {
    unlink(path(kept[5]).c_str());
    kept.pop_back();
  }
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
  const PngData a = png8(20, 14, 3, 31), b = png8(20, 14, 3, 32);
  write_png(path("c.png"), a);
  write_png(path("c.png[0]"), b);
  write_png(path("alone.png[0]"), a);
  write_png(path("t.tif[page=1]"), b); // a PNG despite its name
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
  EXPECT_EQ(listing(), files);
}

TEST_F(Cli, OutputDirWithOneBrokenFile) {
  mkdir(path("out").c_str(), 0700);
  write_file(path("bad.jpg"), {'b', 'a', 'd'});
  write_png(path("a.png"), png8(16, 12, 1, 1));
  write_png(path("b.png"), png8(16, 12, 4, 2));
  write_png(path("c.png"), png8(9, 7, 2, 3));
  const Result r =
      run({"--jobs", "2", "--output-dir", path("out"), path("bad.jpg"),
           path("a.png"), path("b.png"), path("c.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("bad.jpg"), std::string::npos);
  for (const char *name : {"a.png", "b.png", "c.png"})
    EXPECT_TRUE(read_png(path(std::string("out/") + name)).bytes ==
                reference(read_png(path(name))))
        << name;
  struct stat st;
  EXPECT_NE(stat(path("out/bad.jpg").c_str(), &st), 0);
}

// One job over several files decodes the next and writes the last while it
// filters: the outputs, the lines and the status are those of each file
// filtered alone, in the order given, with a broken file in the middle, and
// with a limit that holds only one image at a time. (With an image in strips
// among them: tiled_test.cpp.)
TEST_F(Cli, BatchGivesWhatEachFileAloneGives) {
  write_png(path("a.png"), png8(40, 30, 3, 1));
  write_png(path("p.png"), png8(33, 21, 3, 2));
  write_png(path("g.png"), png8(50, 40, 1, 4));
  std::vector<unsigned char> broken = read_file(path("a.png"));
  broken.resize(broken.size() / 2);
  write_file(path("broken.png"), broken);
  ASSERT_EQ(std::system(("cd " + dir +
                         " && convert p.png -quality 90 b.jpg"
                         " && convert p.png p.png two.tif"
                         " && convert a.png -resize 20x20! -depth 16 d.png"
                         " && convert g.png e.pgm")
                            .c_str()),
            0);
  const std::vector<std::string> names = {"a.png",   "b.jpg", "broken.png",
                                          "two.tif", "d.png", "e.pgm"};
  for (const char *limit : {"", "25K"}) {
    SCOPED_TRACE(limit);
    const std::string out = path(std::string("out") + limit);
    mkdir(out.c_str(), 0700);
    std::vector<std::string> args = {"--quiet"};
    if (*limit)
      args.insert(args.end(), {"--memory-limit", limit});
    std::vector<std::string> batch = args;
    batch.insert(batch.end(), {"--output-dir", out});
    std::string lines;
    int status = 0;
    for (const std::string &name : names) {
      batch.push_back(path(name));
      std::vector<std::string> alone = args;
      alone.insert(alone.end(), {path(name), out + "-" + name});
      const Result r = run(alone);
      lines += r.err;
      status = std::max(status, r.status);
    }
    EXPECT_EQ(status, 1);
    const Result r = run(batch);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, lines);
    for (const std::string &name : names)
      EXPECT_TRUE(read_file(out + "/" + name) == read_file(out + "-" + name))
          << name;
    EXPECT_FALSE(read_file(out + "/d.png").empty());
  }
}

TEST_F(Cli, SameOutputNamesRefusedBeforeAnyWrite) {
  mkdir(path("a").c_str(), 0700);
  mkdir(path("b").c_str(), 0700);
  mkdir(path("out").c_str(), 0700);
  write_png(path("a/x.png"), png8(8, 8, 3, 1));
  write_png(path("b/x.png"), png8(8, 8, 3, 2));
  write_png(path("y.png"), png8(8, 8, 3, 3));
  const Result r = run({"--output-dir", path("out"), path("y.png"),
                        path("a/x.png"), path("b/x.png")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(path("a/x.png") + " and " + path("b/x.png")),
            std::string::npos)
      << r.err;
  DIR *d = opendir(path("out").c_str());
  int entries = 0;
  while (readdir(d))
    ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2); // . and ..
}

TEST_F(Cli, SkipExistingLeavesNewerOutputs) {
  mkdir(path("out").c_str(), 0700);
  write_png(path("a.png"), png8(12, 9, 3, 1));
  write_png(path("b.png"), png8(12, 9, 3, 2));
  ASSERT_EQ(run({"--quiet", "--output-dir", path("out"), path("a.png")}).status,
            0);
  // out/a.png is newer than a.png; make it recognisable.
  write_file(path("out/a.png"), {'d', 'o', 'n', 'e'});
  const Result r = run({"--quiet", "--skip-existing", "--output-dir",
                        path("out"), path("a.png"), path("b.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("out/a.png")),
            (std::vector<unsigned char>{'d', 'o', 'n', 'e'}));
  EXPECT_TRUE(read_png(path("out/b.png")).bytes ==
              reference(read_png(path("b.png"))));
  // An input changed after its output was written is filtered again.
  const struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  const struct timespec earlier[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, path("out/a.png").c_str(), earlier, 0);
  utimensat(AT_FDCWD, path("a.png").c_str(), later, 0);
  EXPECT_EQ(run({"--quiet", "--skip-existing", "--output-dir", path("out"),
                 path("a.png")})
                .status,
            0);
  EXPECT_TRUE(read_png(path("out/a.png")).bytes ==
              reference(read_png(path("a.png"))));
}

TEST_F(Cli, MultiPageInputNamesTheFirstPage) {
  write_png(path("p.png"), png8(10, 6, 3, 1));
  ASSERT_EQ(std::system(("convert " + path("p.png") + " " + path("p.png") +
                         " " + path("two.tif"))
                            .c_str()),
            0);
  const Result r = run({"--quiet", path("two.tif"), path("out.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("two.tif: has 2 pages; only the first is filtered"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_png(path("out.png")).height, 6);
}

// A file that fails gets its error line alone, without the note about its
// pages.
TEST_F(Cli, FailingMultiPageInputGivesOneLine) {
  write_png(path("p.png"), png8(300, 200, 3, 1));
  ASSERT_EQ(std::system(("convert " + path("p.png") + " " + path("p.png") +
                         " " + path("two.tif"))
                            .c_str()),
            0);
  const Result r = run({"--quiet", path("two.tif"), path("out.png")}, 20000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
}

// Runs the tool on a terminal to the end and returns what it drew.
std::string on_terminal(const std::vector<std::string> &args) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>(CLI_PATH)};
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(CLI_PATH, argv.data());
    _exit(127);
  }
  std::string seen;
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    seen.append(buf, std::size_t(n));
  waitpid(pid, nullptr, 0);
  close(master);
  return seen;
}

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos;
       at += what.size())
    ++n;
  return n;
}

TEST_F(Cli, ProgressBarNamesTheFileAndEndsOnce) {
  write_png(path("in.png"), png8(120, 80, 3, 4));
  write_png(path("two.png"), png8(120, 80, 3, 5));
  std::string seen = on_terminal({path("in.png"), path("out.png")});
  EXPECT_NE(seen.find("in.png ["), std::string::npos) << seen;
  EXPECT_NE(seen.find("left"), std::string::npos) << seen;
  EXPECT_EQ(occurrences(seen, "100%"), 1u) << seen;
  EXPECT_EQ(occurrences(seen, "\n"), 1u) << seen;

  mkdir(path("out").c_str(), 0700);
  seen = on_terminal({"--jobs", "2", "--output-dir", path("out"),
                      path("in.png"), path("two.png")});
  EXPECT_NE(seen.find("[2/2]"), std::string::npos) << seen;
  EXPECT_EQ(occurrences(seen, "100%"), 1u) << seen;
  EXPECT_EQ(occurrences(seen, "\n"), 1u) << seen;
}

// Off a terminal (a log, a Slurm job) progress comes as lines, each with
// the percentage and the time left, the last saying when it was done; the
// time between lines is 0 here, so they come every 5 %.
TEST_F(Cli, ProgressLinesForLogs) {
  write_png(path("in.png"), png8(160, 120, 3, 6));
  setenv("SHOCK_FILTER_PROGRESS_SECONDS", "0", 1);
  const struct {
    std::vector<std::string> options;
    bool lines;
  } cases[] = {
      {{}, true},
      {{"--progress=lines"}, true},
      {{"--progress", "none"}, false},
      {{"--quiet", "--progress=lines"}, false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {path("in.png"), path("out.png")});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.lines) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.png "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("% "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" left\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in.png 100% done in "), std::string::npos) << r.err;
    EXPECT_LE(occurrences(r.err, "\n"), 21u) << r.err;
  }
  setenv("SHOCK_FILTER_PROGRESS_SECONDS", "86400", 1);
  const Result bad = run({"--progress=fast", path("in.png"), path("o.png")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("use bar, lines or none"), std::string::npos)
      << bad.err;
  // A missing --output-dir is made (its parent must exist).
  ASSERT_EQ(run({"--output-dir", path("new"), path("in.png")}).status, 0);
  EXPECT_FALSE(read_file(path("new/in.png")).empty());
}

// File names reach the terminal escaped: a newline cannot split the line,
// an escape sequence is not executed, and bytes that are not UTF-8 or that
// reorder text invisibly are shown as \xHH; other UTF-8 is kept.
TEST_F(Cli, FileNamesArePrintedSafely) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"new\nline.png", "new\\nline.png"},
      {"red\x1b[31m.png", "red\\x1b[31m.png"},
      {"title\x1b]2;owned\x07.png", "title\\x1b]2;owned\\x07.png"},
      {"cr\r\ttab.png", "cr\\r\\ttab.png"},
      {"back\\slash.png", "back\\\\slash.png"},
      {"del\x7f.png", "del\\x7f.png"},
      {"csi\xc2\x9b"
       "31m.png",
       "csi\\xc2\\x9b31m.png"},
      {"latin1-\xe9.png", "latin1-\\xe9.png"},
      {"cut-\xe2\x82.png", "cut-\\xe2\\x82.png"},
      {"rtl\xe2\x80\xaegnp.exe", "rtl\\xe2\\x80\\xaegnp.exe"},
      {"caf\xc3\xa9 \xe6\x97\xa5.png", "caf\xc3\xa9 \xe6\x97\xa5.png"},
  };
  for (const auto &c : cases) {
    const Result r = run({path(c.name), path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.shown + ": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(std::count_if(r.err.begin(), r.err.end() - 1,
                            [](char ch) {
                              return (unsigned char)ch < 0x20 ||
                                     (unsigned char)ch == 0x7f;
                            }),
              0)
        << r.err;
  }
  // Usage errors and the progress bar name files the same way.
  const Result usage =
      run({"--output-dir", path("no\ndir/sub"), path("a.png")});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("no\\ndir/sub cannot be made (No such file"),
            std::string::npos)
      << usage.err;
  write_png(path("bar\x1b]2;x\x07.png"), png8(40, 30, 3, 2));
  const std::string seen =
      on_terminal({path("bar\x1b]2;x\x07.png"), path("out.png")});
  EXPECT_NE(seen.find("bar\\x1b]2;x\\x07.png ["), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\x1b]2;"), std::string::npos) << seen;
}

// Text with every run of white space made one space.
std::string one_spaced(const std::string &text) {
  std::string out;
  for (char c : text)
    if (!std::isspace((unsigned char)c))
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  return out;
}

// --help and the man page give each setting's range and default as the
// settings table has them, and the project's version: a change of the table
// or the version that they do not follow fails here.
TEST_F(Cli, HelpAndManPageFollowTheSettingsTable) {
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: shock-filter"), std::string::npos);
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("shock-filter ") + SHOCK_VERSION + "\n");

  const std::vector<unsigned char> page = read_file(MAN_PAGE);
  const std::string man = one_spaced(std::string(page.begin(), page.end()));
  const std::string shown = one_spaced(help.out);
  EXPECT_NE(man.find(std::string("\"shock-filter ") + SHOCK_VERSION + "\""),
            std::string::npos);
  for (int id = 0; id < SHOCK_N_SETTINGS; ++id) {
    const ShockSetting &s = shock_settings[id];
    char range[160];
    if (s.noop_below)
      std::snprintf(range, sizeof range,
                    "at most %g, default %g; %g or less changes nothing", s.max,
                    s.default_value, s.min);
    else
      std::snprintf(range, sizeof range, "%g to %g, default %g", s.min, s.max,
                    s.default_value);
    EXPECT_NE(shown.find(range), std::string::npos) << range << " in\n"
                                                    << help.out;
    EXPECT_NE(man.find(range), std::string::npos)
        << range << " in the man page";
  }
  const ShockSetting &rho = shock_settings[SHOCK_RHO];
  char bind[80];
  std::snprintf(bind, sizeof bind, "held within %g to %g", rho.dialog_min,
                rho.dialog_max);
  EXPECT_NE(shown.find(bind), std::string::npos) << bind;
  EXPECT_NE(man.find(bind), std::string::npos) << bind;
  std::size_t from = 0;
  for (std::size_t end; (end = help.out.find('\n', from)) != std::string::npos;
       from = end + 1)
    EXPECT_LE(end - from, 78u) << help.out.substr(from, end - from);
}

namespace {

const char *const kExrNames[5][4] = {
    {}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};

// An EXR of nc channels (Y, YA, RGB, RGBA) written by the OpenEXR library:
// half or float samples, scanline or 16 x 16 tiles, the given compression.
void write_exr_fixture(const std::string &file, const Image &img, bool half_,
                       bool tiled,
                       Imf::Compression compression = Imf::ZIP_COMPRESSION) {
  const int nc = img.nchannels;
  const Imf::PixelType type = half_ ? Imf::HALF : Imf::FLOAT;
  Imf::Header header(img.width, img.height);
  header.compression() = compression;
  for (int k = 0; k < nc; ++k)
    header.channels().insert(kExrNames[nc][k], Imf::Channel(type));
  std::vector<half> halves(img.data.get(), img.data.get() + img.size());
  const std::size_t size = half_ ? sizeof(half) : sizeof(float);
  char *base = half_ ? reinterpret_cast<char *>(halves.data())
                     : reinterpret_cast<char *>(img.data.get());
  Imf::FrameBuffer fb;
  for (int k = 0; k < nc; ++k)
    fb.insert(kExrNames[nc][k], Imf::Slice(type, base + k * size, size * nc,
                                           size * nc * std::size_t(img.width)));
  if (tiled) {
    header.setTileDescription(Imf::TileDescription(16, 16, Imf::ONE_LEVEL));
    Imf::TiledOutputFile out(file.c_str(), header);
    out.setFrameBuffer(fb);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  } else {
    Imf::OutputFile out(file.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(img.height);
  }
}

// The channels of an EXR as the file stores them, its samples as floats
// and its windows.
struct ExrContents {
  std::vector<std::string> names;
  std::vector<Imf::PixelType> types;
  std::vector<float> samples; // interleaved in the order of names
  Imath::Box2i data, display;
};

ExrContents read_exr_fixture(const std::string &file) {
  Imf::InputFile in(file.c_str());
  ExrContents c;
  const Imath::Box2i dw = in.header().dataWindow();
  c.data = dw;
  c.display = in.header().displayWindow();
  const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
  for (auto i = in.header().channels().begin();
       i != in.header().channels().end(); ++i) {
    c.names.push_back(i.name());
    c.types.push_back(i.channel().type);
  }
  const std::size_t nc = c.names.size();
  c.samples.resize(std::size_t(w) * h * nc);
  Imf::FrameBuffer fb;
  float *origin = c.samples.data() - std::ptrdiff_t(dw.min.x) * nc -
                  std::ptrdiff_t(dw.min.y) * w * nc;
  for (std::size_t k = 0; k < nc; ++k)
    fb.insert(c.names[k],
              Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(origin + k),
                         sizeof(float) * nc, sizeof(float) * nc * w));
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  return c;
}

} // namespace

// Half stays half and float stays float for every layout, from scanline and
// from tiled files; the samples are the filter's on the perceptual values.
TEST_F(Cli, ExrKeepsLayoutAndSampleType) {
  const int w = 37, h = 29;
  for (int nc = 1; nc <= 4; ++nc)
    for (bool half_ : {true, false})
      for (bool tiled : {false, true}) {
        const std::string what = std::to_string(nc) + " channels, " +
                                 (half_ ? "half" : "float") +
                                 (tiled ? ", tiled" : ", scanline");
        const Image img = random_image(w, h, nc, std::uint32_t(40 + nc));
        write_exr_fixture(path("in.exr"), img, half_, tiled);
        const Result r =
            run({"--quiet", "--time", "3", path("in.exr"), path("out.exr")});
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;

        const ExrContents in = read_exr_fixture(path("in.exr"));
        const ExrContents out = read_exr_fixture(path("out.exr"));
        EXPECT_EQ(out.names, in.names) << what;
        EXPECT_EQ(out.types, in.types) << what;
        // The file lists its channels by name (A, B, G, R); the filter's
        // order is the layout's.
        Image expected(w, h, nc);
        const int colours = nc == 2 || nc == 4 ? nc - 1 : nc;
        auto column = [&](const ExrContents &c, int k) {
          return std::size_t(
              std::find(c.names.begin(), c.names.end(), kExrNames[nc][k]) -
              c.names.begin());
        };
        for (std::size_t p = 0; p < std::size_t(w) * h; ++p)
          for (int k = 0; k < nc; ++k) {
            const float v = in.samples[p * nc + column(in, k)];
            expected.data.get()[p * nc + k] = k < colours ? perceptual(v) : v;
          }
        shock_filter_image(expected, {1, 4, 3}, nullptr, nullptr, 1);
        double worst = 0;
        for (std::size_t p = 0; p < std::size_t(w) * h; ++p)
          for (int k = 0; k < nc; ++k) {
            const float e = expected.data.get()[p * nc + k];
            worst = std::max(
                worst, std::fabs(double(out.samples[p * nc + column(out, k)]) -
                                 (k < colours ? linear(e) : e)));
          }
        // Half keeps about three decimal digits.
        EXPECT_LT(worst, half_ ? 1e-3 : 1e-5) << what;
      }
}

// Files written by OpenEXR's RgbaOutputFile, luminance/chroma (Y, RY, BY)
// among them, placed off the origin: colour stays colour, read as the
// library turns it into RGB, and the data and display windows are kept.
TEST_F(Cli, ExrColourFromLuminanceChromaAndWindowsKept) {
  const int w = 40, h = 30;
  const Imath::Box2i data(Imath::V2i(-8, 12),
                          Imath::V2i(-8 + w - 1, 12 + h - 1));
  const Imath::Box2i display(Imath::V2i(-20, 0), Imath::V2i(99, 79));
  // Smooth colours with a sharp edge: the chroma of a YC file is stored at
  // half resolution.
  std::vector<Imf::Rgba> pixels(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[std::size_t(y) * w + x] =
          Imf::Rgba(0.8f * x / w, 0.1f + 0.5f * y / h, x < w / 2 ? 0.7f : 0.1f,
                    0.25f + 0.5f * x / w);
  const struct {
    const char *name;
    Imf::RgbaChannels channels;
    std::vector<std::string> written; // the output's channels, by name
  } cases[] = {
      {"yc", Imf::WRITE_YC, {"B", "G", "R"}},
      {"yca", Imf::WRITE_YCA, {"A", "B", "G", "R"}},
      {"rgb", Imf::WRITE_RGB, {"B", "G", "R"}},
      {"grey", Imf::WRITE_Y, {"Y"}},
  };
  for (const auto &c : cases) {
    const std::string in = path(std::string(c.name) + ".exr");
    {
      Imf::Header header(display, data);
      Imf::RgbaOutputFile file(in.c_str(), header, c.channels);
      file.setFrameBuffer(pixels.data() - std::ptrdiff_t(data.min.x) -
                              std::ptrdiff_t(data.min.y) * w,
                          1, std::size_t(w));
      file.writePixels(h);
    }
    // What the library reads from the file, filtered as the tool does.
    const int nc = int(c.written.size());
    Image expected(w, h, nc);
    {
      std::vector<Imf::Rgba> read(pixels.size());
      Imf::RgbaInputFile file(in.c_str());
      file.setFrameBuffer(read.data() - std::ptrdiff_t(data.min.x) -
                              std::ptrdiff_t(data.min.y) * w,
                          1, std::size_t(w));
      file.readPixels(data.min.y, data.max.y);
      for (std::size_t p = 0; p < read.size(); ++p) {
        const float rgba[4] = {read[p].r, read[p].g, read[p].b, read[p].a};
        for (int k = 0; k < nc; ++k)
          expected.data.get()[p * nc + k] =
              nc == 1 ? perceptual(read[p].g) // Y alone reads as grey
              : k < 3 ? perceptual(rgba[k])
                      : rgba[k];
      }
    }
    shock_filter_image(expected, {1, 4, 3}, nullptr, nullptr, 1);
    const std::vector<unsigned char> original = read_file(in);
    const Result r = run({"--quiet", "--time", "3", in, path("out.exr")});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const ExrContents out = read_exr_fixture(path("out.exr"));
    EXPECT_EQ(out.names, c.written) << c.name;
    EXPECT_EQ(out.data, data) << c.name;
    EXPECT_EQ(out.display, display) << c.name;
    EXPECT_EQ(out.types, std::vector<Imf::PixelType>(nc, Imf::HALF)) << c.name;
    double worst = 0;
    for (std::size_t p = 0; p < pixels.size(); ++p)
      for (int k = 0; k < nc; ++k) {
        // The file lists A, B, G, R; the filter's order is R, G, B, A.
        const int column = nc == 1 ? 0 : k < 3 ? nc - 1 - k : 0;
        const float e = expected.data.get()[p * nc + k];
        worst = std::max(worst, std::fabs(double(out.samples[p * nc + column]) -
                                          (nc > 1 && k == 3 ? e : linear(e))));
      }
    EXPECT_LT(worst, 2e-3) << c.name;
    // --in-place writes the colour file as colour, in its place.
    ASSERT_EQ(run({"--quiet", "--time", "3", "--in-place", in, in}).status, 0);
    EXPECT_NE(read_file(in), original) << c.name;
    const ExrContents again = read_exr_fixture(in);
    EXPECT_EQ(again.names, c.written) << c.name;
    EXPECT_EQ(again.data, data) << c.name;
    EXPECT_EQ(again.samples, out.samples) << c.name;
  }
  // Other formats take the data window's pixels.
  ASSERT_EQ(run({"--quiet", path("yc.exr"), path("yc.png")}).status, 0);
  const PngData png = read_png(path("yc.png"));
  EXPECT_EQ(png.width, w);
  EXPECT_EQ(png.channels, 3);
}

// A data window widened in the header beyond what the file's blocks hold
// (here to 65568 or 32769 columns) is a damaged file, not a blank image;
// so is a header claiming tiles far larger than the image.
TEST_F(Cli, ExrHeaderClaimsBeyondTheDataAreRefused) {
  const Image img = random_image(32, 24, 3, 5);
  const struct {
    const char *name;
    Imf::Compression compression;
    bool tiled;
  } kinds[] = {{"zip", Imf::ZIP_COMPRESSION, false},
               {"none", Imf::NO_COMPRESSION, false},
               {"piz", Imf::PIZ_COMPRESSION, false},
               {"tiled", Imf::ZIP_COMPRESSION, true}};
  for (const auto &kind : kinds) {
    const std::string good = path(std::string("good-") + kind.name + ".exr");
    write_exr_fixture(good, img, true, kind.tiled, kind.compression);
    ASSERT_EQ(run({"--quiet", good, path("out.exr")}).status, 0) << kind.name;
    unlink(path("out.exr").c_str());
    const std::vector<unsigned char> bytes = read_file(good);
    const std::string key = std::string("dataWindow") + '\0' + "box2i" + '\0';
    const auto at =
        std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) -
        bytes.begin() + std::ptrdiff_t(key.size()) + 4;
    for (const auto &edit : {std::make_pair(0, -65536), {8, 32768}}) {
      std::vector<unsigned char> bad = bytes;
      for (int i = 0; i < 4; ++i)
        bad[std::size_t(at + edit.first + i)] =
            (unsigned char)(std::uint32_t(edit.second) >> (8 * i));
      write_file(path("bad.exr"), bad);
      const Result r = run({"--quiet", path("bad.exr"), path("out.exr")});
      EXPECT_EQ(r.status, 1) << kind.name << " " << edit.second;
      EXPECT_NE(r.err.find("bad.exr: "), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(access(path("out.exr").c_str(), F_OK), -1) << kind.name;
    }
  }
  // Tiles claimed 11468816 rows high, which the reader would set aside
  // memory for before reading a pixel: refused from the header.
  std::vector<unsigned char> tall = read_file(path("good-tiled.exr"));
  const std::string key = std::string("tiles") + '\0' + "tiledesc" + '\0';
  const std::size_t at = std::size_t(
      std::search(tall.begin(), tall.end(), key.begin(), key.end()) -
      tall.begin() + std::ptrdiff_t(key.size()) + 4 + 4);
  for (int i = 0; i < 4; ++i)
    tall[at + std::size_t(i)] = (unsigned char)(11468816u >> (8 * i));
  write_file(path("tall.exr"), tall);
  const Result r = run({"--quiet", path("tall.exr"), path("out.exr")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tall.exr: not a readable OpenEXR file (its tiles of "
                       "16 x 11468816 pixels are larger than the image"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(access(path("out.exr").c_str(), F_OK), -1);
}

namespace {

using Bytes = std::vector<unsigned char>;

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A JPEG marker segment: 0xff, the marker, the length and the payload.
Bytes segment(unsigned char marker, const std::string &payload) {
  const std::size_t n = payload.size() + 2;
  return joined({{0xff, marker, (unsigned char)(n >> 8), (unsigned char)n},
                 text_bytes(payload)});
}

// The offset of the first segment with the marker, or 0.
std::size_t find_marker(const Bytes &jpeg, unsigned char marker) {
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at] != 0xff)
      return 0;
    if (jpeg[at + 1] == marker)
      return at;
    if (jpeg[at + 1] == 0xda)
      return 0;
    at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
  }
  return 0;
}

Bytes with_size(Bytes jpeg, int width, int height) {
  std::size_t sof = find_marker(jpeg, 0xc0);
  if (!sof)
    sof = find_marker(jpeg, 0xc2);
  jpeg[sof + 5] = (unsigned char)(height >> 8);
  jpeg[sof + 6] = (unsigned char)height;
  jpeg[sof + 7] = (unsigned char)(width >> 8);
  jpeg[sof + 8] = (unsigned char)width;
  return jpeg;
}

void save_jpeg(const std::string &file, const PngData &p, bool progressive) {
  VipsImage *im =
      vips_image_new_from_memory(p.bytes.data(), p.bytes.size(), p.width,
                                 p.height, p.channels, VIPS_FORMAT_UCHAR);
  vips_jpegsave(im, file.c_str(), "Q", 90, "interlace", progressive, nullptr);
  g_object_unref(im);
}

} // namespace

// What libjpeg only warns about is an error when the image data is missing
// or corrupt, or its tables no longer fit their segment's length, and
// passes when the image is whole (padding in or after APPn and COM
// segments); the message names the reason and nothing is written,
// --in-place included.
TEST_F(Cli, DamagedJpegRefusedWholeJpegWithOddPartsRead) {
  const PngData picture = png8(96, 64, 3, 21);
  for (bool progressive : {false, true}) {
    save_jpeg(path("good.jpg"), picture, progressive);
    const Bytes good = read_file(path("good.jpg"));
    ASSERT_GT(good.size(), 1000u);
    const Bytes head(good.begin(), good.begin() + 2);
    const Bytes rest(good.begin() + 2, good.end());
    const std::size_t dqt = find_marker(good, 0xdb);
    const std::size_t dht = find_marker(good, 0xc4);
    ASSERT_GT(dqt, 0u);
    ASSERT_GT(dht, 0u);
    // A slice of a segment's contents (8 bytes from at + 8) repeated or cut
    // out, its length left as it was. In a DHT segment the slice lies among
    // the last table's values, which any bytes may be.
    const std::size_t dht_end = dht + 2 + (good[dht + 2] << 8 | good[dht + 3]);
    auto slice_added = [&](std::size_t at) {
      return joined({Bytes(good.begin(), good.begin() + at + 16),
                     Bytes(good.begin() + at + 8, good.begin() + at + 16),
                     Bytes(good.begin() + at + 16, good.end())});
    };
    auto slice_removed = [&](std::size_t at) {
      return joined({Bytes(good.begin(), good.begin() + at + 8),
                     Bytes(good.begin() + at + 16, good.end())});
    };
    const Bytes dqt_added = slice_added(dqt);
    Bytes padded_app = segment(0xef, "vendor data 0123456789");
    padded_app.insert(padded_app.begin() + 10, {'v', 'e', 'n', 'd', 'o', 'r'});
    const Bytes eoi = {0xff, 0xd9};
    const Bytes cut(good.begin(), good.begin() + good.size() / 2);
    // Exif as a camera writes it: IFD0 with a make, a resolution and an
    // Exif IFD pointer that leads outside the block, then a maker note.
    const std::string exif =
        std::string("Exif\0\0II*\0\x08\0\0\0\x03\0", 16) +
        std::string("\x0f\x01\x02\0\x06\0\0\0\x32\0\0\0", 12) +
        std::string("\x28\x01\x03\0\x01\0\0\0\x07\0\0\0", 12) +
        std::string("\x69\x87\x04\0\x01\0\0\0\xf0\xff\0\0", 12) +
        std::string("\0\0\0\0Camera\0\0MakerNote", 19);
    const struct {
      const char *name;
      Bytes bytes;
      const char *message; // "" when it is read
    } cases[] = {
        {"cut-with-end", joined({cut, eoi}), "premature end of data segment"},
        {"more-rows", with_size(good, 96, 200),
         "premature end of data segment"},
        {"cut", cut, "Premature end"},
        {"padded-and-cut",
         joined({Bytes(good.begin(), good.begin() + dqt),
                 {0, 0, 0},
                 Bytes(good.begin() + dqt, good.begin() + cut.size()),
                 eoi}),
         "extraneous bytes before marker 0xdb, and 1 further warning"},
        {"huge-claim", with_size(good, 8000, 8000),
         "its header claims 8000 x 8000 pixels, which need at least 125000 "
         "bytes"},
        {"bytes-after-end", joined({good, text_bytes("trailing data\n")}), ""},
        {"unknown-markers",
         joined({head, segment(0xef, "vendor data"), segment(0xfe, "comment"),
                 rest}),
         ""},
        {"padding",
         joined({Bytes(good.begin(), good.begin() + dqt),
                 {0, 0, 0},
                 Bytes(good.begin() + dqt, good.end())}),
         ""},
        {"odd-exif", joined({head, segment(0xe1, exif), rest}), ""},
        // Tables whose length no longer fits their contents decode wrong.
        {"dqt-slice-added", dqt_added,
         "damaged tables: 8 extraneous bytes after a DQT segment, before "
         "marker 0x"},
        {"dqt-slice-removed", slice_removed(dqt),
         "extraneous bytes after a DQT segment"},
        {"dht-slice-added", slice_added(dht_end - 19),
         "damaged tables: 8 extraneous bytes after a DHT segment, before "
         "marker 0x"},
        // libjpeg itself refuses it or the check does, as the bytes fall.
        {"dht-slice-removed", slice_removed(dht_end - 19), "cannot be read ("},
        {"padded-and-dqt-slice-added",
         joined({head, {0, 0}, Bytes(dqt_added.begin() + 2, dqt_added.end())}),
         "extraneous bytes after a DQT segment"},
        // Bytes in or after segments whose contents libjpeg skips: the same
        // image, however many.
        {"app-slice-added", joined({head, padded_app, rest}), ""},
        {"padded-twice",
         joined({head,
                 segment(0xfe, "one"),
                 {0, 0},
                 segment(0xfe, "two"),
                 {0, 0, 0},
                 rest}),
         ""},
    };
    std::vector<std::pair<std::string, Bytes>> refused;
    if (progressive) {
      // Stray bytes after the first scan: that scan held more data than
      // its blocks, which is damage.
      std::size_t next = find_marker(good, 0xda) + 2;
      while (next + 1 < good.size() &&
             !(good[next] == 0xff &&
               (good[next + 1] == 0xc4 || good[next + 1] == 0xda)))
        ++next;
      ASSERT_LT(next + 1, good.size());
      refused.emplace_back("padded-scan",
                           joined({Bytes(good.begin(), good.begin() + next),
                                   {1, 2, 3},
                                   Bytes(good.begin() + next, good.end())}));
      // Padding in the header does not make the scan's stray bytes padding.
      refused.emplace_back(
          "padded-header-and-scan",
          joined({Bytes(good.begin(), good.begin() + dqt),
                  {0, 0, 0},
                  Bytes(good.begin() + dqt, good.begin() + next),
                  {1, 2, 3},
                  Bytes(good.begin() + next, good.end())}));
    }
    for (const auto &r : refused) {
      write_file(path(r.first + ".jpg"), r.second);
      const Result result =
          run({"--quiet", path(r.first + ".jpg"), path("out.png")});
      EXPECT_EQ(result.status, 1) << r.first;
      EXPECT_NE(result.err.find("3 extraneous bytes before marker"),
                std::string::npos)
          << result.err;
      EXPECT_TRUE(read_file(path("out.png")).empty());
    }
    ASSERT_EQ(run({"--quiet", path("good.jpg"), path("good.png")}).status, 0);
    const PngData expected = read_png(path("good.png"));
    unlink(path("good.png").c_str());
    for (const auto &c : cases) {
      const std::string name = std::string(c.name) + ".jpg";
      write_file(path(name), c.bytes);
      const Result r = run({"--quiet", path(name), path("out.png")});
      EXPECT_EQ(r.out, "");
      if (*c.message) {
        EXPECT_EQ(r.status, 1) << name << (progressive ? " progressive" : "");
        EXPECT_NE(r.err.find(name + ": cannot be read ("), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(read_file(path("out.png")).empty()) << name;
        // --in-place leaves the damaged original alone.
        EXPECT_EQ(run({"--quiet", "--in-place", path(name), path(name)}).status,
                  1);
        EXPECT_TRUE(read_file(path(name)) == c.bytes) << name;
      } else {
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_png(path("out.png")).bytes == expected.bytes) << name;
      }
      unlink(path("out.png").c_str());
      unlink(path(name).c_str());
    }
  }
}

namespace {

// An uncompressed 8-bit TIFF of 8-row strips or 16 x 16 tiles, its samples
// interleaved or in planes, written by libtiff.
void write_tiff_fixture(const std::string &file, const PngData &p, bool tiled,
                        bool planes) {
  TIFF *tif = TIFFOpen(file.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(p.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(p.channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               p.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
               planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  const int nc = p.channels, planes_n = planes ? nc : 1, per = planes ? 1 : nc;
  auto sample = [&](int x, int y, int k) {
    return x < p.width && y < p.height
               ? p.bytes[(std::size_t(y) * p.width + x) * nc + k]
               : (unsigned char)0;
  };
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    std::vector<unsigned char> tile(16 * 16 * per);
    for (int plane = 0; plane < planes_n; ++plane)
      for (int ty = 0; ty < p.height; ty += 16)
        for (int tx = 0; tx < p.width; tx += 16) {
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
              for (int k = 0; k < per; ++k)
                tile[(y * 16 + x) * per + k] =
                    sample(tx + x, ty + y, planes ? plane : k);
          TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty),
                        0, std::uint16_t(plane));
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8u);
    std::vector<unsigned char> row(std::size_t(p.width) * per);
    for (int plane = 0; plane < planes_n; ++plane)
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x)
          for (int k = 0; k < per; ++k)
            row[std::size_t(x) * per + k] = sample(x, y, planes ? plane : k);
        TIFFWriteScanline(tif, row.data(), std::uint32_t(y),
                          std::uint16_t(plane));
      }
  }
  TIFFClose(tif);
}

// Changes entry `index` of the first IFD's StripByteCounts (279) or
// TileByteCounts (325), as an edit of the file's bytes (little-endian, as
// libtiff writes on this machine; SHORT or LONG entries).
Bytes with_byte_count(Bytes tiff, int index, long change) {
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;)
      v = v << 8 | tiff[at + i];
    return v;
  };
  const std::size_t ifd = word(4, 4);
  for (std::uint32_t e = 0; e < word(ifd, 2); ++e) {
    const std::size_t entry = ifd + 2 + 12 * e;
    const std::uint32_t tag = word(entry, 2), count = word(entry + 4, 4);
    if (tag != 279 && tag != 325)
      continue;
    const std::size_t size = word(entry + 2, 2) == 3 ? 2 : 4;
    const std::size_t at =
        (count * size <= 4 ? entry + 8 : word(entry + 8, 4)) + size * index;
    const std::uint32_t v = std::uint32_t(long(word(at, size)) + change);
    for (std::size_t i = 0; i < size; ++i)
      tiff[at + i] = (unsigned char)(v >> (8 * i));
  }
  return tiff;
}

} // namespace

// An uncompressed strip or tile whose byte count is lower than its rows
// need would be decoded from the wrong bytes: refused, naming it; a count
// higher than needed is harmless.
TEST_F(Cli, ShortUncompressedTiffStripsRefused) {
  const PngData picture = png8(40, 36, 3, 12);
  const std::vector<unsigned char> expected = reference(picture);
  const struct {
    const char *name;
    bool tiled, planes;
    int index;
    long change;
    const char *message; // "" when it is read
  } cases[] = {
      {"strips", false, false, 2, -100,
       "damaged strips: strip 3 of 5 (rows 17 to 24) holds 860 bytes where "
       "its rows need 960"},
      {"last-strip", false, false, 4, -1,
       "damaged strips: strip 5 of 5 (rows 33 to 36) holds 479 bytes where "
       "its rows need 480"},
      {"planes", false, true, 7, -10,
       "damaged strips: strip 8 of 15 (rows 17 to 24) holds 310 bytes where "
       "its rows need 320"},
      {"tiles", true, false, 2, -100,
       "damaged tiles: tile 3 of 9 holds 668 bytes where its pixels need 768"},
      {"strips-longer", false, false, 2, 100, ""},
      {"tiles-longer", true, false, 8, 100, ""},
  };
  for (const auto &c : cases) {
    const std::string name = std::string(c.name) + ".tif";
    write_tiff_fixture(path(name), picture, c.tiled, c.planes);
    ASSERT_EQ(run({"--quiet", path(name), path("out.png")}).status, 0)
        << c.name;
    EXPECT_TRUE(read_png(path("out.png")).bytes == expected) << c.name;
    unlink(path("out.png").c_str());
    const Bytes edited =
        with_byte_count(read_file(path(name)), c.index, c.change);
    write_file(path(name), edited);
    const Result r = run({"--quiet", path(name), path("out.png")});
    EXPECT_EQ(r.out, "");
    if (*c.message) {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_NE(r.err.find(name + ": cannot be read (" + c.message + ")"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(read_file(path("out.png")).empty()) << c.name;
      EXPECT_EQ(run({"--quiet", "--in-place", path(name), path(name)}).status,
                1);
      EXPECT_TRUE(read_file(path(name)) == edited) << c.name;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_TRUE(read_png(path("out.png")).bytes == expected) << c.name;
    }
    unlink(path("out.png").c_str());
  }
}

// PBM/PGM/PPM/PFM headers are checked before decoding; a file too short for
// its samples is refused at once, ASCII samples are counted.
TEST_F(Cli, PnmHeadersAndSamplesChecked) {
  PngData grey = png8(3, 2, 1, 4);
  write_png(path("grey.png"), grey);
  ASSERT_EQ(run({"--quiet", path("grey.png"), path("grey-out.png")}).status, 0);
  const Bytes expected = read_png(path("grey-out.png")).bytes;
  std::string ascii = "P2\n# a comment\n3 2\n255\n";
  for (unsigned char b : grey.bytes)
    ascii += std::to_string(b) + " ";
  const std::string binary =
      "P5 3 2 255\n" + std::string(grey.bytes.begin(), grey.bytes.end());
  const std::string pfm_one =
      std::string("Pf\n1 1\n-1.0\n") + std::string("\0\0\0\x3f", 4); // 0.5
  const struct {
    std::string text, message; // "" when it is read
  } cases[] = {
      {ascii, ""},
      {binary, ""},
      {pfm_one, ""},
      // 23 bytes claiming 3000 x 3000 samples.
      {"P2\n3000 3000\n255\n1 2 3\n",
       "the header claims 3000 x 3000 x 1 samples, which need at least "
       "17999999 bytes; the file has 6 after the header"},
      {ascii.substr(0, ascii.size() - 4),
       "the file ends after 5 of its 6 samples (3 x 2 x 1 samples)"},
      {"P2 3 2 255\n1 2 3 4\n",
       "the header claims 3 x 2 x 1 samples, which need at least 11 bytes"},
      {"P3 2 1 255\n1 2 3 4 5       \n",
       "the file ends after 5 of its 6 samples (2 x 1 x 3 samples)"},
      {"P2 2 1 255\n1 x   \n", "sample 2 is not a whole number"},
      {"P2 2 1 100\n1 101 \n", "sample 2 is above the maxval 100"},
      {binary.substr(0, binary.size() - 1),
       "which need 6 bytes; the file has 5 after the header"},
      {"P5 2 1 65535\n\1\2\3", "which need 4 bytes; the file has 3"},
      {"P6 1 1 255\n", "which need 3 bytes; the file has 0"},
      {"P4 9 1\n\xff", "which need 2 bytes; the file has 1"},
      {"P1 3 1\n01", "which need at least 3 bytes; the file has 2"},
      {"P2 0 1 255\n1\n", "the header's width is '0'; it must be a whole "
                          "number from 1 to 10000000"},
      {"P2 1 nan 255\n1\n", "the header's height is 'nan'"},
      {"P2 1e30 1 255\n1\n", "the header's width is '1e30'"},
      {"P2 -1 1 255\n1\n", "the header's width is '-1'"},
      {"P2 99999999999 1 255\n1\n", "the header's width is '99999999999'"},
      {"P2 1 1 0\n1\n", "the header's maxval is '0'; it must be a whole "
                        "number from 1 to 65535"},
      {"P2 1 1 -1\n1\n", "the header's maxval is '-1'"},
      {"P2 1 1 65536\n1\n", "the header's maxval is '65536'"},
      {"P2 1 1 4294967296\n1\n", "the header's maxval is '4294967296'"},
      {"P2 1 1", "the header ends before its maxval"},
      {std::string("Pf 1 1 0\n\0\0\0\0", 13),
       "the header's scale is '0'; it must be a finite number other than 0"},
      {std::string("Pf 1 1 nan\n\0\0\0\0", 15), "the header's scale is 'nan'"},
      {std::string("Pf 1 1 -inf\n\0\0\0\0", 16),
       "the header's scale is '-inf'"},
      {std::string("Pf 1 1 abc\n\0\0\0\0", 15), "the header's scale is 'abc'"},
  };
  int index = 0;
  for (const auto &c : cases) {
    const std::string name = "case" + std::to_string(index++) + ".pnm";
    write_file(path(name), text_bytes(c.text));
    const Result r = run({"--quiet", path(name), path("out.png")});
    EXPECT_EQ(r.out, "");
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, "");
      if (c.text != pfm_one) {
        EXPECT_TRUE(read_png(path("out.png")).bytes == expected) << name;
      }
    } else {
      EXPECT_EQ(r.status, 1) << name << ": " << c.message;
      EXPECT_NE(r.err.find(name + ": cannot be read ("), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(read_file(path("out.png")).empty()) << name;
    }
    unlink(path("out.png").c_str());
  }
}

// A NaN, an infinity or a sample beyond the magnitude limit (where the
// filter's squares overflow) would spread through the filter: the file is
// refused before filtering, with the count and the first one's place.
TEST_F(Cli, NonFiniteSamplesRefused) {
  std::vector<float> samples(20 * 10, 0.25f);
  std::vector<float> big = samples;
  samples[3] = NAN;
  samples[50] = INFINITY;
  samples[51] = -INFINITY;
  save_float_tiff(path("in.tif"), 20, 10, samples);
  big[25] = 1e30f;
  big[26] = -1e30f;
  big[27] = std::nextafter(float(SHOCK_MAX_MAGNITUDE), INFINITY);
  big[28] = float(SHOCK_MAX_MAGNITUDE); // allowed
  save_float_tiff(path("big.tif"), 20, 10, big);
  std::string pfm = "Pf 2 1 -1\n";
  const float values[2] = {0.5f, NAN};
  pfm.append(reinterpret_cast<const char *>(values), sizeof values);
  write_file(path("in.pfm"), text_bytes(pfm));
  {
    Imf::Header header(20, 10);
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    Imf::OutputFile exr(path("in.exr").c_str(), header);
    Imf::FrameBuffer fb;
    fb.insert("Y",
              Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(samples.data()),
                         sizeof(float), 20 * sizeof(float)));
    exr.setFrameBuffer(fb);
    exr.writePixels(10);
  }
  const struct {
    const char *name, *message;
  } cases[] = {
      {"in.tif",
       "in.tif: samples that are NaN, infinite or too large: 3 of 200 (1 NaN, "
       "2 infinite, 0 beyond 1e+15; the first at row 0, column 3, channel 0); "
       "only finite samples from -1e+15 to 1e+15 can be filtered"},
      {"in.pfm",
       "in.pfm: samples that are NaN, infinite or too large: 1 of 2 (1 NaN, 0 "
       "infinite, 0 beyond 1e+15; the first at row 0, column 1, channel 0)"},
      {"in.exr",
       "in.exr: samples that are NaN, infinite or too large: 3 of 200 (1 NaN, "
       "2 infinite, 0 beyond 1e+15; the first at row 0, column 3, channel 0)"},
      {"big.tif",
       "big.tif: samples that are NaN, infinite or too large: 3 of 200 (0 "
       "NaN, 0 infinite, 3 beyond 1e+15; the first at row 1, column 5, "
       "channel 0)"},
  };
  for (const auto &c : cases) {
    for (const char *out : {"out.tif", "out.exr"}) {
      const Result r = run({"--quiet", path(c.name), path(out)});
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(read_file(path(out)).empty()) << out;
    }
  }
}

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // No progress lines but where a test asks for them, however slow the
  // machine.
  setenv("SHOCK_FILTER_PROGRESS_SECONDS", "86400", 1);
  if (VIPS_INIT(argv[0]))
    return 1;
  return RUN_ALL_TESTS();
}
