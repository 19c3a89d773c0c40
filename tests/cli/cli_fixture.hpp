// SPDX-License-Identifier: GPL-3.0-or-later
// What the tool's tests share: a fixture that runs shock-filter in a folder
// of its own, and the images and references they compare with.
#ifndef SHOCK_TESTS_CLI_FIXTURE_HPP
#define SHOCK_TESTS_CLI_FIXTURE_HPP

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

// In a forked child: becomes the tool with args, or exits 127.
[[noreturn]] inline void exec_cli(const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(CLI_PATH)};
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(CLI_PATH, argv.data());
  _exit(127);
}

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
      exec_cli(args);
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

inline PngData png8(int w, int h, int nc, std::uint32_t seed) {
  PngData p;
  p.width = w;
  p.height = h;
  p.channels = nc;
  p.bytes = random_bytes(std::size_t(w) * h * nc, seed);
  return p;
}

inline std::vector<unsigned char> reference(PngData p, double sigma = 1,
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
inline std::vector<float> vips_floats(const std::string &file,
                                      std::string &format) {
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

inline void save_float_tiff(const std::string &file, int w, int h,
                            const std::vector<float> &v) {
  VipsImage *im = vips_image_new_from_memory(v.data(), v.size() * 4, w, h, 1,
                                             VIPS_FORMAT_FLOAT);
  vips_tiffsave(im, file.c_str(), nullptr);
  g_object_unref(im);
}

// The sRGB curve: float files hold linear light and are filtered on the
// perceptual values.
inline float perceptual(float v) {
  return v <= 0.0031308f ? float(v * 12.92)
                         : float(1.055 * std::pow(double(v), 1 / 2.4) - 0.055);
}
inline float linear(float v) {
  return v <= 0.04045f ? float(v / 12.92)
                       : float(std::pow((v + 0.055) / 1.055, 2.4));
}

#endif
