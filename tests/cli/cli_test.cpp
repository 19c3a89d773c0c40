// shock-filter on real files: its bytes against the filter core's, bit
// depths kept, errors reported without output, nothing half-written.
#include "filter/filter.hpp"
#include "tests/support/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/png_io.hpp"

#include <gegl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

  Result run(const std::vector<std::string> &args) const {
    const std::string out = path(".stdout"), err = path(".stderr");
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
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
                                     double rho = 4, double time = 8) {
  testing::internal::CaptureStdout();
  shock_raw_reference(p.bytes.data(), p.width, p.height, p.channels, sigma, rho,
                      time, nullptr);
  testing::internal::GetCapturedStdout();
  return p.bytes;
}

// Samples of a file as GEGL's perceptual floats, and the name of the type
// the file stores them in.
std::vector<float> gegl_floats(const std::string &file, const char *format,
                               std::string &type) {
  GeglBuffer *buffer = nullptr;
  GeglNode *graph = gegl_node_new();
  GeglNode *load = gegl_node_new_child(graph, "operation", "gegl:load", "path",
                                       file.c_str(), nullptr);
  GeglNode *sink = gegl_node_new_child(graph, "operation", "gegl:buffer-sink",
                                       "buffer", &buffer, nullptr);
  gegl_node_link(load, sink);
  gegl_node_process(sink);
  g_object_unref(graph);
  const GeglRectangle *e = gegl_buffer_get_extent(buffer);
  type = babl_get_name(babl_format_get_type(gegl_buffer_get_format(buffer), 0));
  std::vector<float> v(std::size_t(e->width) * e->height *
                       babl_format_get_n_components(babl_format(format)));
  gegl_buffer_get(buffer, e, 1.0, babl_format(format), v.data(),
                  GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  return v;
}

void save_float_tiff(const std::string &file, int w, int h,
                     const std::vector<float> &v) {
  const GeglRectangle extent = {0, 0, w, h};
  GeglBuffer *buffer = gegl_buffer_new(&extent, babl_format("Y' float"));
  gegl_buffer_set(buffer, &extent, 0, babl_format("Y' float"), v.data(),
                  GEGL_AUTO_ROWSTRIDE);
  GeglNode *graph = gegl_node_new();
  GeglNode *src = gegl_node_new_child(graph, "operation", "gegl:buffer-source",
                                      "buffer", buffer, nullptr);
  GeglNode *save =
      gegl_node_new_child(graph, "operation", "gegl:tiff-save", "path",
                          file.c_str(), "bitdepth", 32, "fp", TRUE, nullptr);
  gegl_node_link(src, save);
  gegl_node_process(save);
  g_object_unref(graph);
  g_object_unref(buffer);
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
  ASSERT_EQ(run({"--sigma", "2", "--rho", "3", "--time", "1.5", path("in.png"),
                 path("a.png")})
                .status,
            0);
  EXPECT_TRUE(read_png(path("a.png")).bytes == reference(in, 2, 3, 1.5));
  ASSERT_EQ(run({"--sigma", "0.5", "--bind-rho", "--time", "2", path("in.png"),
                 path("b.png")})
                .status,
            0);
  EXPECT_TRUE(read_png(path("b.png")).bytes == reference(in, 0.5, 2, 2));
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
  shock_filter_image(expected, 1, 4, 8, nullptr, 1);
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
  gegl_init(nullptr, nullptr);
  const int w = 29, h = 23;
  Image img = random_image(w, h, 1, 17);
  save_float_tiff(
      path("in.tif"), w, h,
      std::vector<float>(img.data.get(), img.data.get() + img.size()));
  std::string type;
  const std::vector<float> in = gegl_floats(path("in.tif"), "Y' float", type);
  ASSERT_EQ(type, "float");
  Image expected(w, h, 1);
  std::copy(in.begin(), in.end(), expected.data.get());
  shock_filter_image(expected, 1, 4, 8, nullptr, 1);

  for (const char *name : {"out.tif", "out.exr"}) {
    const Result r = run({"--quiet", path("in.tif"), path(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> out = gegl_floats(path(name), "Y' float", type);
    EXPECT_TRUE(type == "float" || type == "half") << name << " holds " << type;
    ASSERT_EQ(out.size(), in.size());
    double worst = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      worst =
          std::max(worst, std::fabs(double(out[i]) - expected.data.get()[i]));
    EXPECT_LT(worst, type == "half" ? 1e-3 : 1e-5) << name;
  }
}

TEST_F(Cli, ColourProfileIsKept) {
  const PngData in = png8(20, 10, 3, 3);
  write_png(path("plain.png"), in);
  // ImageMagick attaches the profile; it only prepares the input.
  const std::string icc = "/usr/share/color/icc/ghostscript/a98.icc";
  ASSERT_EQ(std::system(("convert " + path("plain.png") + " -profile " + icc +
                         " -set comment 'shock test' " + path("in.png"))
                            .c_str()),
            0);
  ASSERT_EQ(run({"--quiet", path("in.png"), path("out.png")}).status, 0);
  const std::vector<unsigned char> bytes = read_file(path("out.png"));
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("iCCP"), std::string::npos);
}

TEST_F(Cli, BadInputGivesOneLineAndNoOutput) {
  write_png(path("good.png"), png8(10, 8, 3, 1));
  write_file(path("junk.png"), {'n', 'o', 't', ' ', 'p', 'n', 'g'});
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{path("missing.png"), path("out.png")}, 1, "missing.png: no such file"},
      {{path("junk.png"), path("out.png")},
       1,
       "junk.png: not an image GEGL can read"},
      {{path("good.png"), path("out.xyz")},
       2,
       "out.xyz: unknown extension; use one of .png"},
      {{"--sigma", "nan", path("good.png"), path("out.png")},
       2,
       "--sigma: nan is not allowed"},
      {{"--sigma", "0", path("good.png"), path("out.png")},
       2,
       "--sigma: 0.000000 is not allowed"},
      {{"--rho", "-1", path("good.png"), path("out.png")},
       2,
       "--rho: -1.000000 is not allowed"},
      {{"--time", "inf", path("good.png"), path("out.png")},
       2,
       "--time: inf is not allowed"},
      {{"--sigma", "1.5x", path("good.png"), path("out.png")},
       2,
       "--sigma: '1.5x' is not a number"},
      {{"--jobs", "0", path("good.png"), path("out.png")},
       2,
       "--jobs: '0' is not allowed"},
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
    EXPECT_EQ(listing(), (std::vector<std::string>{"good.png", "junk.png"}));
  }
  // --in-place allows it.
  EXPECT_EQ(run({"--in-place", path("good.png"), path("good.png")}).status, 0);
}

TEST_F(Cli, OutputDirWithOneBrokenFile) {
  mkdir(path("out").c_str(), 0700);
  write_png(path("a.png"), png8(16, 12, 1, 1));
  write_png(path("b.png"), png8(16, 12, 4, 2));
  write_file(path("c.png"), {'b', 'a', 'd'});
  const Result r = run({"--jobs", "2", "--output-dir", path("out"),
                        path("a.png"), path("c.png"), path("b.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("c.png"), std::string::npos);
  EXPECT_TRUE(read_png(path("out/a.png")).bytes ==
              reference(read_png(path("a.png"))));
  EXPECT_TRUE(read_png(path("out/b.png")).bytes ==
              reference(read_png(path("b.png"))));
  struct stat st;
  EXPECT_NE(stat(path("out/c.png").c_str(), &st), 0);
}

TEST_F(Cli, KilledRunLeavesNothingBehind) {
  write_png(path("in.png"), png8(300, 200, 3, 4));
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(CLI_PATH, CLI_PATH, "--time", "40", path("in.png").c_str(),
          path("out.png").c_str(), (char *)nullptr);
    _exit(127);
  }
  // The progress bar on the terminal: kill at its first line.
  std::string seen;
  char buf[256];
  while (seen.find('%') == std::string::npos) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      break;
    seen.append(buf, std::size_t(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  EXPECT_NE(seen.find("shock-filter ["), std::string::npos) << seen;
  EXPECT_EQ(listing(), std::vector<std::string>{"in.png"});

  const Result r =
      run({"--quiet", "--time", "1", path("in.png"), path("out.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.png", "out.png"}));
}

TEST_F(Cli, HelpAndVersionOnStandardOutput) {
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: shock-filter"), std::string::npos);
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("shock-filter ", 0), 0u);
}
