// SPDX-License-Identifier: GPL-3.0-or-later
// Times the fast path of the byte filter at the defaults (sigma 1, rho 4, time
// 8) on RGB images of 1, 12 and 100 megapixels on 1 and 2 threads (the median
// of three runs, each with its peak resident memory), one preview-sized
// render (600 x 600 RGB, as a dialog renders it again and again), and, for
// images up to 12 megapixels, the plain routines for comparison. Each fast run
// also gives its rate in pixel-steps per second and the share of the machine's
// arithmetic peak it reaches.
//
//   shock_bench [--threads 1,2] [--megapixels 1,12,100] [--repeat 3]
//               [--no-plain] [--flops-per-cycle N] [--link-channels]
//               [--isa baseline|avx2|avx512]
//
// It says which instruction set the fast path's row kernels run (the widest
// the processor has, or the one --isa asks for) and which compiler built it.
//
// The peak is cores x clock x flops per cycle per core. The clock is the one
// /proc/cpuinfo reports. The flops per cycle default to what the processor's
// vendor and vector unit give without fused multiply-add (the filter uses
// none): on AMD with AVX-512, 64 (sixteen float lanes times two adds and two
// multiplies per cycle, as on Zen 5); on other processors with AVX-512, 32
// (two 512-bit ports that each add or multiply, as on Intel's Xeons); with
// AVX2 only, 16. On a processor with other units pass its own figure.
#include "filter/filter.hpp"
#include "filter/isa.hpp"
#include "filter/shock_raw.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const double kSigma = 1.0, kRho = 4.0, kTime = 8.0;
// --link-channels: the colours moved together.
bool link_channels = false;

struct Measure {
  double seconds = -1;     // wall-clock time of the filter call
  double cpu_seconds = -1; // processor time of the whole child, all threads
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

// Runs one filter in a child process, so that its peak resident memory is
// its own; the child reports its time through a pipe. A warm run is a
// dialog's preview: the median of five renders after a first one, in one
// process.
Measure measure(int w, int h, bool plain, int threads, bool warm = false) {
  int fd[2];
  if (pipe(fd) != 0)
    return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    std::vector<unsigned char> photo = photo_like(w, h);
    if (freopen("/dev/null", "w", stdout) == nullptr)
      _exit(1);
    std::vector<double> times;
    for (int run = 0; run < (warm ? 6 : 1); ++run) {
      // A single run filters the photo itself: no second buffer in its
      // peak memory.
      std::vector<unsigned char> copy;
      if (warm)
        copy = photo;
      std::vector<unsigned char> &buf = warm ? copy : photo;
      const auto t0 = std::chrono::steady_clock::now();
      const ShockOptions options = {kSigma, kRho, kTime, link_channels};
      if (plain)
        coherence_shock::plain_filter_bytes_in_place(
            buf.data(), w, h, 3, {kSigma, kRho, kTime, link_channels});
      else
        shock_run_bytes(buf.data(), w, h, 3, &options, nullptr, nullptr,
                        threads);
      times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count());
    }
    if (warm)
      times.erase(times.begin());
    std::sort(times.begin(), times.end());
    const double sec = times[times.size() / 2];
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
  m.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  return m;
}

// The median times of n runs, with the largest peak memory among them.
Measure median_of(int n, int w, int h, int threads) {
  std::vector<double> times, cpu;
  Measure out;
  for (int i = 0; i < n; ++i) {
    const Measure m = measure(w, h, false, threads);
    times.push_back(m.seconds);
    cpu.push_back(m.cpu_seconds);
    out.peak_mb = std::max(out.peak_mb, m.peak_mb);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  out.seconds = times[times.size() / 2];
  out.cpu_seconds = cpu[cpu.size() / 2];
  return out;
}

// Floating-point operations (adds, subtractions, multiplications, divisions
// and square roots; no comparisons, selections or conversions) of one step
// on one pixel of nc channels, as the fast path and the plain routines
// both perform them.
double flops_per_pixel_step(int nc) {
  const int m = std::min(nc, 3);
  using coherence_shock::detail::gauss_radius;
  const double t1 = 2 * gauss_radius(kSigma) + 1,
               t2 = 2 * gauss_radius(kRho) + 1;
  const double sigma_passes = 2 * t1 * 2 * nc;
  const double tensor = 18.0 * m;
  const double rho_passes = 2 * t2 * 2 * 3;
  const double orientation = 20;
  const double derivative = 4 + 36.0 * m;
  const double update = 14.0 * nc;
  return sigma_passes + tensor + rho_passes + orientation + derivative + update;
}

// Float operations per cycle and core without fused multiply-add, from the
// vendor and the vector unit that /proc/cpuinfo names.
double default_flops_per_cycle() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, vendor, flags;
  while (std::getline(in, line) && (vendor.empty() || flags.empty())) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    if (line.compare(0, 9, "vendor_id") == 0)
      vendor = line.substr(colon + 1);
    else if (line.compare(0, 5, "flags") == 0)
      flags = line.substr(colon) + " ";
  }
  if (flags.find(" avx512f ") != std::string::npos)
    return vendor.find("AuthenticAMD") != std::string::npos ? 64 : 32;
  return flags.find(" avx2 ") != std::string::npos ? 16 : 8;
}

const char *compiler() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "GCC " __VERSION__;
#else
  return "unknown";
#endif
}

double clock_hz() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 7, "cpu MHz") == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos)
        return std::atof(line.c_str() + colon + 1) * 1e6;
    }
  return 0;
}

std::vector<int> int_list(const std::string &list) {
  std::vector<int> out;
  for (std::size_t p = 0; p <= list.size();) {
    const std::size_t q = list.find(',', p);
    out.push_back(std::atoi(list.substr(p, q - p).c_str()));
    p = q == std::string::npos ? list.size() + 1 : q + 1;
  }
  return out;
}

// 4:3 photos (1 MP is 1155 x 866, 12 MP 4000 x 3000); 100 MP is square.
void dimensions(int mp, int &w, int &h) {
  if (mp == 12) {
    w = 4000, h = 3000;
  } else if (mp == 100) {
    w = 10000, h = 10000;
  } else {
    w = int(1155.0 * std::sqrt(mp));
    h = w * 3 / 4;
  }
}

} // namespace

int main(int argc, char **argv) {
  const int cores = coherence_shock::thread_count();
  std::vector<int> thread_counts = {1};
  if (cores > 1)
    thread_counts.push_back(std::min(cores, 2));
  bool run_plain = true;
  int repeat = 3;
  double flops_per_cycle = default_flops_per_cycle();
  std::vector<int> megapixels = {1, 12, 100};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc)
      thread_counts = int_list(argv[++i]);
    else if (a == "--no-plain")
      run_plain = false;
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--flops-per-cycle" && i + 1 < argc)
      flops_per_cycle = std::atof(argv[++i]);
    else if (a == "--megapixels" && i + 1 < argc)
      megapixels = int_list(argv[++i]);
    else if (a == "--link-channels")
      link_channels = true;
    else if (a == "--isa" && i + 1 < argc) {
      const std::string name = argv[++i];
      bool known = false;
      for (coherence_shock::detail::Isa isa : coherence_shock::detail::kIsas)
        if (name == coherence_shock::detail::isa_name(isa)) {
          known = true;
          if (!coherence_shock::detail::force_isa(isa)) {
            std::fprintf(stderr,
                         "shock_bench: this processor (or build) has "
                         "no %s kernels\n",
                         name.c_str());
            return 2;
          }
        }
      if (!known) {
        std::fprintf(stderr,
                     "shock_bench: --isa takes baseline, avx2 or avx512, "
                     "not '%s'\n",
                     name.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: shock_bench [--threads 1,2] [--megapixels "
                   "1,12,100] [--repeat 3] [--no-plain] [--flops-per-cycle "
                   "N] [--link-channels] [--isa baseline|avx2|avx512]\n");
      return 2;
    }
  }
  const coherence_shock::StepPlan plan = coherence_shock::step_plan(kTime);
  const double flops = flops_per_pixel_step(3);
  const double hz = clock_hz();
  std::printf(
      "kernels: %s (compiler: %s)\n",
      coherence_shock::detail::isa_name(coherence_shock::detail::active_isa()),
      compiler());
  std::printf("cores: %d, clock %.0f MHz, peak %.0f Gflop/s per core "
              "(%.0f flops per cycle)\n",
              cores, hz / 1e6, hz * flops_per_cycle / 1e9, flops_per_cycle);
  std::printf("defaults (sigma %g, rho %g, time %g%s): %d steps, %.0f flops "
              "per RGB pixel and step\n",
              kSigma, kRho, kTime, link_channels ? ", linked channels" : "",
              plan.steps, flops);
  std::printf("fast: median of %d runs. Mpx-steps/s: pixel-steps per second "
              "of wall time; peak: its share of the peak of the threads "
              "used; cpu s: processor time of the whole run, all threads "
              "(it moves less than the wall time on a busy machine)\n\n",
              repeat);
  std::printf("%-18s %3s %9s %7s %8s %11s %6s %9s %9s %7s\n", "image (RGB)",
              "thr", "fast s", "cpu s", "fast MB", "Mpx-steps/s", "peak",
              "plain s", "plain MB", "ratio");
  for (int mp : megapixels) {
    int w, h;
    dimensions(mp, w, h);
    // The plain routines hold a dozen full images: only up to 12 MP.
    const Measure plain =
        run_plain && mp <= 12 ? measure(w, h, true, 1) : Measure{};
    for (int threads : thread_counts) {
      const Measure fast = median_of(repeat, w, h, threads);
      const double pixel_steps = double(w) * h * plan.steps;
      const double rate = pixel_steps / fast.seconds;
      const double share =
          hz > 0 ? rate * flops / (hz * flops_per_cycle * threads) : 0;
      char name[64];
      std::snprintf(name, sizeof name, "%d x %d", w, h);
      std::printf("%-18s %3d %9.3f %7.2f %8.0f %11.1f %5.1f%%", name, threads,
                  fast.seconds, fast.cpu_seconds, fast.peak_mb, rate / 1e6,
                  100 * share);
      if (plain.seconds >= 0)
        std::printf(" %9.2f %9.0f %6.0fx\n", plain.seconds, plain.peak_mb,
                    plain.seconds / fast.seconds);
      else
        std::printf(" %9s %9s %7s\n", "-", "-", "-");
      std::fflush(stdout);
    }
  }
  for (int threads : thread_counts) {
    const Measure preview = measure(600, 600, false, threads, true);
    std::printf("preview render, 600 x 600 RGB, %d thread%s: %.3f s (median "
                "of five in one process after a first)\n",
                threads, threads == 1 ? "" : "s", preview.seconds);
  }
  return 0;
}
