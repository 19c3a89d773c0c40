// shock-filter: the coherence-enhancing shock filter for image files.
//
//   shock-filter [options] INPUT OUTPUT
//   shock-filter [options] --output-dir DIR INPUT...
#include "cli/image_io.hpp"
#include "filter/filter.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef SHOCK_VERSION
#define SHOCK_VERSION "unknown"
#endif

namespace {

const char *const usage_text =
    "Usage: shock-filter [options] INPUT OUTPUT\n"
    "       shock-filter [options] --output-dir DIR INPUT...\n"
    "\n"
    "Sharpens the edges of flow-like structures with a coherence-enhancing\n"
    "shock filter. The output format follows the output's extension; with\n"
    "--output-dir each output keeps its input's name.\n"
    "\n"
    "Options:\n"
    "  --sigma S        noise scale, > 0 (default 1)\n"
    "  --rho R          integration scale, > 0 (default 4)\n"
    "  --time T         total evolution time (default 8; 0 or less changes "
    "nothing)\n"
    "  --bind-rho       rho = 4 x sigma, as the GIMP dialog's binding\n"
    "  --output-dir DIR write every output into DIR\n"
    "  --in-place       allow writing over the input file\n"
    "  --jobs N         files filtered at once (default 1)\n"
    "  --threads N      threads per file (default: the cores, shared by the "
    "jobs)\n"
    "  --quiet          no progress bar\n"
    "  --help           this text\n"
    "  --version        the version\n";

struct Options {
  double sigma = 1.0, rho = 4.0, time = 8.0;
  bool bind_rho = false, in_place = false, quiet = false;
  int jobs = 1, threads = 0;
  std::string output_dir;
  std::vector<std::string> files;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double parse_number(const std::string &option, const char *text) {
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0')
    throw UsageError(option + ": '" + text + "' is not a number");
  return v;
}

int parse_count(const std::string &option, const char *text) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < 1 || v > 1024)
    throw UsageError(option + ": '" + text +
                     "' is not allowed; use a whole number from 1 to 1024");
  return int(v);
}

void check_scale(const std::string &option, double v) {
  if (!(std::isfinite(v) && v > 0.0 && std::ceil(3.0 * v) <= double(INT_MAX)))
    throw UsageError(option + ": " + std::to_string(v) +
                     " is not allowed; use a finite number greater than 0 and "
                     "at most " +
                     std::to_string(INT_MAX / 3));
}

Options parse(int argc, char **argv) {
  Options o;
  bool rho_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc)
        throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help") {
      std::fputs(usage_text, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("shock-filter %s\n", SHOCK_VERSION);
      std::exit(0);
    } else if (a == "--sigma") {
      o.sigma = parse_number(a, value());
    } else if (a == "--rho") {
      o.rho = parse_number(a, value());
      rho_given = true;
    } else if (a == "--time") {
      o.time = parse_number(a, value());
    } else if (a == "--bind-rho") {
      o.bind_rho = true;
    } else if (a == "--in-place") {
      o.in_place = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--jobs") {
      o.jobs = parse_count(a, value());
    } else if (a == "--threads") {
      o.threads = parse_count(a, value());
    } else if (a == "--output-dir") {
      o.output_dir = value();
    } else if (a == "--") {
      for (++i; i < argc; ++i)
        o.files.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a + " (see --help)");
    } else {
      o.files.push_back(a);
    }
  }
  if (o.bind_rho && rho_given)
    throw UsageError("--bind-rho and --rho exclude each other");
  check_scale("--sigma", o.sigma);
  if (o.bind_rho)
    o.rho = 4.0 * o.sigma;
  check_scale(o.bind_rho ? "--bind-rho (4 x sigma)" : "--rho", o.rho);
  if (!(std::isfinite(o.time) && std::ceil(2.0 * o.time) <= double(INT_MAX) &&
        std::ceil(2.0 * o.time) >= double(INT_MIN)))
    throw UsageError("--time: " + std::to_string(o.time) +
                     " is not allowed; use a finite number from " +
                     std::to_string(INT_MIN / 2) + " to " +
                     std::to_string(INT_MAX / 2));
  if (o.output_dir.empty()) {
    if (o.files.size() != 2)
      throw UsageError("give INPUT and OUTPUT, or --output-dir DIR and the "
                       "inputs (see --help)");
  } else {
    struct stat st;
    if (stat(o.output_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw UsageError("--output-dir: " + o.output_dir + " is not a folder");
    if (o.files.empty())
      throw UsageError("--output-dir needs at least one input");
  }
  return o;
}

// The progress bar: one line on standard error, redrawn per step.
class ProgressBar {
public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  void update(const std::string &label, double fraction) {
    if (!enabled_)
      return;
    std::lock_guard<std::mutex> lock(stderr_mutex());
    const int width = 30, filled = int(fraction * width + 1e-9);
    std::fprintf(stderr, "\r%s [%s%s] %3d%%", label.c_str(),
                 std::string(std::size_t(filled), '#').c_str(),
                 std::string(std::size_t(width - filled), '.').c_str(),
                 int(fraction * 100.0 + 1e-9));
    if (fraction >= 1.0)
      std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  // Error lines start on a line of their own.
  void message(const std::string &line) {
    std::lock_guard<std::mutex> lock(stderr_mutex());
    std::fprintf(stderr, "%sshock-filter: %s\n", enabled_ ? "\r\033[K" : "",
                 line.c_str());
  }

private:
  bool enabled_;
};

ProgressBar *bar = nullptr;
thread_local std::string progress_label;

void report_progress(double fraction) { bar->update(progress_label, fraction); }

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string output_for(const Options &o, const std::string &input) {
  if (o.output_dir.empty())
    return o.files[1];
  const std::size_t slash = input.rfind('/');
  return o.output_dir + "/" +
         (slash == std::string::npos ? input : input.substr(slash + 1));
}

// Filters one file; false (after one error line) when it failed.
bool filter_file(const Options &o, const std::string &input, int threads,
                 const std::string &label) {
  const std::string output = output_for(o, input);
  try {
    if (!o.in_place && same_file(input, output))
      throw std::runtime_error(output + ": is the input file itself; give "
                                        "--in-place to write over it");
    if (saver_for(output).empty())
      throw std::runtime_error(output + ": unknown extension; use one of " +
                               known_extensions());
    LoadedImage image;
    load_image(input, image);
    progress_label = label;
    if (image.eight_bit) {
      shock_filter_bytes(image.bytes.data(), image.width, image.height,
                         image.channels, o.sigma, o.rho, o.time,
                         report_progress, threads);
    } else {
      Image work(image.width, image.height, image.channels);
      std::copy(image.floats.begin(), image.floats.end(), work.data.get());
      image.floats = std::vector<float>();
      shock_filter_image(work, o.sigma, o.rho, o.time, report_progress,
                         threads);
      image.floats.assign(work.data.get(), work.data.get() + work.size());
    }
    bar->update(label, 1.0);
    save_image(output, image);
    return true;
  } catch (const std::exception &e) {
    bar->message(e.what());
    return false;
  }
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "shock-filter: %s\n", e.what());
    return 2;
  }
  // With one output file its extension must name a format before any work.
  image_io_init();
  if (o.output_dir.empty() && saver_for(o.files[1]).empty()) {
    std::fprintf(stderr, "shock-filter: %s: unknown extension; use one of %s\n",
                 o.files[1].c_str(), known_extensions().c_str());
    image_io_exit();
    return 2;
  }

  ProgressBar progress(!o.quiet && isatty(2));
  bar = &progress;
  const std::vector<std::string> inputs =
      o.output_dir.empty() ? std::vector<std::string>{o.files[0]} : o.files;
  const int jobs = std::max(1, std::min<int>(o.jobs, int(inputs.size())));
  const int threads =
      o.threads > 0 ? o.threads : std::max(1, shock_thread_count(0) / jobs);

  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < inputs.size();) {
      const std::string label =
          inputs.size() > 1 ? inputs[i] : std::string("shock-filter");
      if (!filter_file(o, inputs[i], threads, label))
        ++failed;
    }
  };
  std::vector<std::thread> pool;
  for (int j = 1; j < jobs; ++j)
    pool.emplace_back(worker);
  worker();
  for (std::thread &t : pool)
    t.join();
  image_io_exit();
  return failed > 0 ? 1 : 0;
}
