// Times the plain and the fast path of shock_raw at the defaults (sigma 1,
// rho 4, time 8) on RGB images of 1 and 12 megapixels, with each run's peak
// resident memory, and one preview-sized render (600 x 600 RGB).
//
//   shock_bench [--threads N] [--megapixels 1,12] [--no-plain]
#include "filter/filter.hpp"
#include "filter/shock_raw.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Measure {
  double seconds = -1;
  double peak_mb = -1;
};

std::vector<unsigned char> photo_like(int w, int h) {
  std::vector<unsigned char> b(std::size_t(w) * h * 3);
  std::uint32_t s = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) {
        s = s * 1664525u + 1013904223u;
        const int phase =
            (x * 3 + y * 5 + (y / 7) * (x / 11) % 13 + 4 * k) % 48;
        const int tri = phase < 24 ? phase : 48 - phase;
        b[(std::size_t(y) * w + x) * 3 + k] =
            (unsigned char)(30 + tri * 8 + int(s >> 29));
      }
  return b;
}

void no_progress(double) {}

// Runs one filter in a child process, so that its peak resident memory is
// its own; the child reports its time through a pipe.
Measure measure(int w, int h, bool plain, int threads) {
  int fd[2];
  if (pipe(fd) != 0)
    return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    std::vector<unsigned char> buf = photo_like(w, h);
    if (freopen("/dev/null", "w", stdout) == nullptr)
      _exit(1);
    const auto t0 = std::chrono::steady_clock::now();
    if (plain)
      shock_raw_reference(buf.data(), w, h, 3, 1.0, 4.0, 8.0, no_progress);
    else
      shock_raw_threads(buf.data(), w, h, 3, 1.0, 4.0, 8.0, no_progress,
                        threads);
    const double sec =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    if (write(fd[1], &sec, sizeof sec) != sizeof sec)
      _exit(1);
    _exit(0);
  }
  close(fd[1]);
  Measure m;
  double sec = -1;
  if (read(fd[0], &sec, sizeof sec) == sizeof sec)
    m.seconds = sec;
  close(fd[0]);
  int status = 0;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  m.peak_mb = ru.ru_maxrss / 1024.0;
  return m;
}

} // namespace

int main(int argc, char **argv) {
  int threads = 0;
  bool run_plain = true;
  std::vector<int> megapixels = {1, 12};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--no-plain")
      run_plain = false;
    else if (a == "--megapixels" && i + 1 < argc) {
      megapixels.clear();
      std::string list = argv[++i];
      for (std::size_t p = 0; p <= list.size();) {
        const std::size_t q = list.find(',', p);
        megapixels.push_back(std::atoi(list.substr(p, q - p).c_str()));
        p = q == std::string::npos ? list.size() + 1 : q + 1;
      }
    } else {
      std::fprintf(stderr, "usage: shock_bench [--threads N] [--megapixels "
                           "1,12] [--no-plain]\n");
      return 2;
    }
  }
  std::printf("threads: %d (of %d cores)\n", shock_thread_count(threads),
              shock_thread_count(0));
  std::printf("%-22s %10s %10s %10s %10s %8s\n", "image (RGB, defaults)",
              "plain s", "plain MB", "fast s", "fast MB", "ratio");
  for (int mp : megapixels) {
    // 4:3 photos: 1 MP is 1155 x 866, 12 MP is 4000 x 3000.
    const int w = mp == 12 ? 4000 : int(1155.0 * std::sqrt(mp));
    const int h = mp == 12 ? 3000 : w * 3 / 4;
    const Measure fast = measure(w, h, false, threads);
    const Measure plain = run_plain ? measure(w, h, true, threads) : Measure{};
    char name[64];
    std::snprintf(name, sizeof name, "%d x %d", w, h);
    std::printf("%-22s %10.2f %10.0f %10.3f %10.0f %8.1f\n", name,
                plain.seconds, plain.peak_mb, fast.seconds, fast.peak_mb,
                run_plain ? plain.seconds / fast.seconds : 0.0);
    std::fflush(stdout);
  }
  const Measure preview = measure(600, 600, false, threads);
  std::printf("preview render, 600 x 600 RGB: %.3f s\n", preview.seconds);
  return 0;
}
