// SPDX-License-Identifier: GPL-3.0-or-later
// shock-filter in tiles: under a memory limit below the whole image's
// working memory, with --tile-size, and spread over tasks as part files, it
// writes the bytes of a whole-image run, within its memory budget.
#include "filter/settings.h"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Result {
  int status = -1;
  std::string err;
  long peak_kb = 0; // the child's maximum resident set
};

Result run(const std::vector<std::string> &args, const std::string &dir) {
  const std::string err = dir + "/stderr.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(120);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(CLI_PATH)};
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(CLI_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_kb = usage.ru_maxrss;
  const std::vector<unsigned char> e = read_file(err);
  r.err.assign(e.begin(), e.end());
  unlink(err.c_str());
  return r;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

ino_t inode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::size_t lines(const std::string &text) {
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

enum class Depth { u8, u16, f32 };

// Smooth waves with noise: the filter moves many pixels.
void make_input(const std::string &file, int w, int h, int channels,
                Depth depth) {
  std::mt19937 random(std::uint32_t(w * 31 + h * 7 + channels));
  std::uniform_real_distribution<double> noise(-0.08, 0.08);
  std::vector<float> v(std::size_t(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        v[(std::size_t(y) * w + x) * channels + c] =
            float(0.5 +
                  0.35 * std::sin(x / (5.0 + c) + y / 9.0) *
                      std::cos(y / (7.0 + c) - x / 23.0) +
                  noise(random));
  VipsImage *mem = vips_image_new_from_memory_copy(
      v.data(), v.size() * sizeof(float), w, h, channels, VIPS_FORMAT_FLOAT);
  ASSERT_NE(mem, nullptr);
  VipsImage *out = nullptr;
  if (depth == Depth::f32) {
    out = mem;
  } else {
    const double scale = depth == Depth::u8 ? 255 : 65535;
    VipsImage *scaled = nullptr;
    ASSERT_EQ(vips_linear1(mem, &scaled, scale, 0.0, nullptr), 0);
    g_object_unref(mem);
    ASSERT_EQ(
        vips_cast(scaled, &out,
                  depth == Depth::u8 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT,
                  nullptr),
        0);
    g_object_unref(scaled);
  }
  VipsImage *typed = nullptr;
  const bool grey = channels <= 2;
  ASSERT_EQ(vips_copy(out, &typed, "interpretation",
                      depth == Depth::u16 ? (grey ? VIPS_INTERPRETATION_GREY16
                                                  : VIPS_INTERPRETATION_RGB16)
                                          : (grey ? VIPS_INTERPRETATION_B_W
                                                  : VIPS_INTERPRETATION_sRGB),
                      nullptr),
            0);
  g_object_unref(out);
  ASSERT_EQ(vips_image_write_to_file(typed, file.c_str(), nullptr), 0)
      << vips_error_buffer();
  g_object_unref(typed);
}

class Tiled : public testing::Test {
protected:
  void SetUp() override { dir = make_temp_dir("shock-tiled"); }
  void TearDown() override { remove_tree(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  std::string dir;
};

// Settings of a short reach, so that small images have many strips.
const std::vector<std::string> kShort = {"--quiet", "--sigma", "0.7", "--rho",
                                         "2",       "--time",  "1.5"};

std::vector<std::string> with(std::vector<std::string> a,
                              const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char *name;
  const char *input; // file name, with libvips' save options
  int channels;
  Depth depth;
  const char *output;
};

const Case kCases[] = {
    {"PNG 8-bit RGB to PNG", "in.png", 3, Depth::u8, "out.png"},
    {"PNG 16-bit grey+alpha to PNG", "in.png", 2, Depth::u16, "out.png"},
    {"tiled TIFF float RGBA to TIFF",
     "in.tif[tile,tile-width=32,tile-height=32]", 4, Depth::f32, "out.tif"},
    {"striped TIFF 8-bit grey to TIFF", "in.tif[compression=deflate]", 1,
     Depth::u8, "out.tif"},
    {"BigTIFF 16-bit RGB to PPM", "in.tif[bigtiff]", 3, Depth::u16, "out.ppm"},
    {"JPEG RGB to JPEG", "in.jpg", 3, Depth::u8, "out.jpg"},
    {"PGM to PGM", "in.pgm", 1, Depth::u8, "out.pgm"},
    {"PPM 16-bit to TIFF", "in.ppm", 3, Depth::u16, "out.tif"},
    {"float TIFF RGB to PNG", "in.tif", 3, Depth::f32, "out.png"},
};

std::string file_of(const Case &c) {
  const std::string in = c.input;
  return in.substr(0, in.find('['));
}

// Every way of filtering in pieces gives the whole-image run's bytes: a
// --memory-limit well below its working memory (strips), square tiles
// not much larger than the reach, and parts made by 3 tasks, joined.
TEST_F(Tiled, PiecesGiveTheWholeImageBytes) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string in = path(file_of(c));
    make_input(path(c.input), 150, 700, c.channels, c.depth);
    const std::string ext = std::string(c.output).substr(3);
    const std::string whole = path("whole" + ext);
    Result r = run(with(kShort, {in, whole}), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> expected = read_file(whole);
    ASSERT_FALSE(expected.empty());

    // The whole run's working memory: the samples as stored twice and as
    // floats once.
    const long stored = c.depth == Depth::u8    ? 1
                        : c.depth == Depth::u16 ? 2
                                                : 4;
    const long whole_bytes = 150L * 700 * c.channels * (2 * stored + 4);
    for (long share : {2, 3}) {
      const std::string limit = std::to_string(whole_bytes / share);
      const std::string out = path("limit" + limit + ext);
      r = run(with(kShort, {"--memory-limit", limit, in, out}), dir);
      ASSERT_EQ(r.status, 0) << limit << ": " << r.err;
      EXPECT_EQ(read_file(out), expected) << "--memory-limit " << limit;
    }
    const std::string tiles = path("tiles" + ext);
    r = run(with(kShort, {"--tile-size", "40", in, tiles}), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(tiles), expected) << "--tile-size 40";

    const std::string parts = path("parts");
    for (int k = 0; k < 3; ++k) {
      r = run(with(kShort, {"--tile-size", "64", "--tiles-of",
                            std::to_string(k) + "/3", "--part-dir", parts, in}),
              dir);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string joined = path("joined" + ext);
    r = run(
        with(kShort, {"--tile-size", "64", "--join-parts", parts, in, joined}),
        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(joined), expected) << "parts of 3 tasks, joined";
    remove_tree(dir);
    dir = make_temp_dir("shock-tiled");
  }
}

// A rerun redoes only the missing part; a join refuses, in one line and
// without an output, a missing part and parts made from another input, other
// settings or another tile size.
TEST_F(Tiled, RerunRedoesOnlyMissingPartsAndJoinRefusesStaleOnes) {
  const std::string in = path("in.png"), parts = path("parts"),
                    out = path("out.png");
  make_input(in, 200, 150, 3, Depth::u8);
  auto task = [&](int k) {
    return run(
        with(kShort, {"--tile-size", "64", "--tiles-of",
                      std::to_string(k) + "/2", "--part-dir", parts, in}),
        dir);
  };
  auto join = [&](const std::vector<std::string> &extra = {},
                  const std::string &size = "64") {
    return run(with(with(kShort, extra),
                    {"--tile-size", size, "--join-parts", parts, in, out}),
               dir);
  };
  ASSERT_EQ(task(0).status, 0);
  ASSERT_EQ(task(1).status, 0);
  const std::string gone = parts + "/part-000004.tile";
  const ino_t kept = inode(parts + "/part-000003.tile");
  ASSERT_EQ(unlink(gone.c_str()), 0);

  Result r = join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("part-000004.tile (tile 4 of 0 to 11) is missing"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(out));

  // Task 0 has tiles 0 to 5; without --quiet it says what it did.
  std::vector<std::string> loud = {
      "--sigma",    "0.7",         "--rho", "2",          "--time",
      "1.5",        "--tile-size", "64",    "--tiles-of", "0/2",
      "--part-dir", parts,         in};
  r = run(loud, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tiles 0 to 5 of 0 to 11: 1 filtered, 5 already done"),
            std::string::npos)
      << r.err;
  r = run(loud, dir);
  EXPECT_NE(r.err.find("0 filtered, 6 already done"), std::string::npos)
      << r.err;
  EXPECT_EQ(inode(parts + "/part-000003.tile"), kept);
  ASSERT_EQ(join().status, 0);
  const std::vector<unsigned char> joined = read_file(out);
  unlink(out.c_str());

  // One sample byte flipped in storage: the join names the part and leaves
  // no output; the task run again (as its Slurm task resubmitted) redoes
  // that part alone, and the join then gives the whole-image bytes.
  const std::string damaged = parts + "/part-000007.tile";
  std::vector<unsigned char> bytes = read_file(damaged);
  bytes[bytes.size() - 100] ^= 0x10;
  write_file(damaged, bytes);
  r = join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("part-000007.tile (tile 7 of 0 to 11) is damaged"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(out));
  const ino_t other = inode(parts + "/part-000010.tile");
  loud[loud.size() - 4] = "1/2";
  r = run(loud, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tiles 6 to 11 of 0 to 11: 1 filtered (1 of them "
                       "damaged), 5 already done"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(inode(parts + "/part-000010.tile"), other);
  ASSERT_EQ(join().status, 0);
  EXPECT_EQ(read_file(out), joined);
  ASSERT_EQ(run(with(kShort, {in, path("whole.png")}), dir).status, 0);
  EXPECT_EQ(read_file(path("whole.png")), joined);
  unlink(out.c_str());

  for (const auto &stale :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--sigma", "0.8"}, "64"},
           {{"--link-channels"}, "64"},
           {{}, "65"}}) {
    r = join(stale.first, stale.second);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("was made from another input, other settings or "
                         "another --tile-size"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(out));
  }
  // The same pixels in a new file are another input.
  make_input(in, 200, 150, 3, Depth::u8);
  r = join();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("another input"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(out));
}

// Under a budget well below the whole image's working memory the peak
// resident memory, less that of the tool on a 1 x 1 image, stays within it;
// when not even strips of one row fit, the tool says what they would need.
TEST_F(Tiled, PeakMemoryStaysWithinTheBudget) {
  const std::string in = path("in.png"), tiny = path("tiny.png");
  make_input(in, 1500, 2000, 3, Depth::u8);
  make_input(tiny, 1, 1, 3, Depth::u8);
  const std::vector<std::string> s = {"--quiet", "--time", "2", "--threads",
                                      "1"};
  const Result base = run(with(s, {tiny, path("tiny-out.png")}), dir);
  ASSERT_EQ(base.status, 0) << base.err;
  const Result whole = run(with(s, {in, path("whole.png")}), dir);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const Result limited =
      run(with(s, {"--memory-limit", "16M", in, path("limited.png")}), dir);
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(read_file(path("limited.png")), read_file(path("whole.png")));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep memory of their own.
  const long budget_kb = 16 * 1024;
  EXPECT_GT(whole.peak_kb - base.peak_kb, 3 * budget_kb / 2)
      << "the whole image should need well over the budget";
  EXPECT_LE(limited.peak_kb - base.peak_kb, budget_kb)
      << "peak " << limited.peak_kb << " KB, base " << base.peak_kb << " KB";
#endif

  const Result refused =
      run(with(s, {"--memory-limit", "1M", in, path("refused.png")}), dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(lines(refused.err), 1u) << refused.err;
  EXPECT_NE(refused.err.find("in strips of one row; 1.0 MiB is the "
                             "--memory-limit"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(exists(path("refused.png")));
}

// A batch with an image larger than the limit between whole ones: the one
// job reads nothing ahead while the strips run, and every output is the one
// the file gives alone.
TEST_F(Tiled, BatchWithStripsBetweenWholeImages) {
  const std::vector<std::string> names = {"a.png", "big.png", "c.pgm"};
  make_input(path("a.png"), 60, 40, 3, Depth::u8);
  make_input(path("big.png"), 100, 2000, 3, Depth::u16);
  make_input(path("c.pgm"), 50, 30, 1, Depth::u8);
  mkdir(path("out").c_str(), 0700);
  const std::vector<std::string> s = {"--quiet", "--memory-limit", "2M"};
  std::vector<std::string> batch = with(s, {"--output-dir", path("out")});
  for (const std::string &name : names) {
    batch.push_back(path(name));
    const Result r = run(with(s, {path(name), path("alone-" + name)}), dir);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const Result r = run(batch, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string &name : names)
    EXPECT_EQ(read_file(path("out/" + name)), read_file(path("alone-" + name)))
        << name;
}

// Damaged inputs are refused in tiles as whole, and formats written whole
// are refused when the image does not fit.
TEST_F(Tiled, DamagedInputsAndWholeFormatsRefused) {
  for (const char *name : {"in.png", "in.ppm", "in.jpg"}) {
    SCOPED_TRACE(name);
    const std::string in = path(name);
    make_input(in, 150, 700, 3, Depth::u8);
    std::vector<unsigned char> bytes = read_file(in);
    bytes.resize(bytes.size() / 2);
    write_file(in, bytes);
    for (const std::vector<std::string> &how :
         {std::vector<std::string>{"--tile-size", "100"},
          std::vector<std::string>{"--memory-limit", "600K"}}) {
      const Result r = run(with(with(kShort, how), {in, path("out.png")}), dir);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines(r.err), 1u) << r.err;
      EXPECT_NE(r.err.find(in + ": cannot be read"), std::string::npos)
          << r.err;
      EXPECT_FALSE(exists(path("out.png")));
    }
  }
  const std::string in = path("good.png");
  make_input(in, 150, 700, 3, Depth::u8);
  const Result r =
      run(with(kShort, {"--memory-limit", "600K", in, path("out.exr")}), dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("OpenEXR and WebP files are read and written whole"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(path("out.exr")));
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // No progress lines, however slow the machine.
  setenv("SHOCK_FILTER_PROGRESS_SECONDS", "86400", 1);
  if (VIPS_INIT(argv[0]) != 0)
    return 1;
  return RUN_ALL_TESTS();
}
