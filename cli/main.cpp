// SPDX-License-Identifier: GPL-3.0-or-later
// shock-filter: the coherence-enhancing shock filter for image files.
//
//   shock-filter [options] INPUT OUTPUT
//   shock-filter [options] --output-dir DIR INPUT...
//   shock-filter [options] --tile-size T --tiles-of K/N --part-dir DIR INPUT
//   shock-filter [options] --tile-size T --join-parts DIR INPUT OUTPUT
#include "cli/handoff.hpp"
#include "cli/image_io.hpp"
#include "cli/memory_budget.hpp"
#include "cli/printable.hpp"
#include "cli/progress.hpp"
#include "cli/safe_file.hpp"
#include "cli/tile_parts.hpp"
#include "cli/tiled_run.hpp"
#include "filter/coherence_shock.hpp"
#include "filter/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef SHOCK_VERSION
#define SHOCK_VERSION "unknown"
#endif

namespace {

// One setting's range and default as --help and the man page give them:
// "0.01 to 100, default 1", or "at most 1000, default 8; 0 or less changes
// nothing" for a setting whose low values run no step.
std::string setting_range(ShockSettingId id) {
  const ShockSetting &s = shock_settings[id];
  char text[160];
  if (s.noop_below)
    std::snprintf(text, sizeof text,
                  "at most %g, default %g; %g or less changes nothing", s.max,
                  s.default_value, s.min);
  else
    std::snprintf(text, sizeof text, "%g to %g, default %g", s.min, s.max,
                  s.default_value);
  return text;
}

// An option's line of --help: the option in a column of 20, its text
// wrapped at 78 columns under itself.
std::string help_line(const std::string &option, const std::string &text) {
  std::string out = "  " + option;
  out.resize(std::max<std::size_t>(out.size() + 1, 22), ' ');
  std::size_t column = out.size();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string word = text.substr(start, end - start);
    if (column > 22 && column + 1 + word.size() > 78) {
      out += "\n" + std::string(22, ' ');
      column = 22;
    } else if (column > 22) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    start = end + 1;
  }
  return out + "\n";
}

// The usage text; the settings' ranges and defaults come from the table.
std::string usage_text() {
  const ShockSetting &rho = shock_settings[SHOCK_RHO];
  char bind[160];
  std::snprintf(bind, sizeof bind,
                "rho = %g x sigma, held within %g to %g, as the GIMP dialog's "
                "binding",
                SHOCK_RHO_PER_SIGMA, rho.dialog_min, rho.dialog_max);
  return std::string(
             "Usage: shock-filter [options] INPUT OUTPUT\n"
             "       shock-filter [options] --output-dir DIR INPUT...\n"
             "       shock-filter [options] --tile-size T --tiles-of K/N "
             "--part-dir DIR\n"
             "                    INPUT\n"
             "       shock-filter [options] --tile-size T --join-parts DIR "
             "INPUT OUTPUT\n"
             "\n"
             "Sharpens the edges of flow-like structures with a "
             "coherence-enhancing\n"
             "shock filter. The output format follows the output's extension "
             "(.png,\n"
             ".jpg, .jpeg, .tif, .tiff, .webp, .exr, .ppm, .pgm, .pnm); with\n"
             "--output-dir each output keeps its input's name. Every option "
             "also\n"
             "takes the form --name=value. An image larger than the memory "
             "limit is\n"
             "filtered in strips with the filter's reach as margin, to the "
             "same bytes.\n"
             "\n"
             "Options:\n") +
         help_line("--sigma S", "noise scale, " + setting_range(SHOCK_SIGMA)) +
         help_line("--rho R",
                   "integration scale, " + setting_range(SHOCK_RHO)) +
         help_line("--time T",
                   "total evolution time, " + setting_range(SHOCK_TIME)) +
         help_line("--bind-rho", bind) +
         help_line("--link-channels",
                   "move red, green and blue together: no dark, light or "
                   "tinted rims at colour edges (--link-channels=false turns "
                   "it off; no effect on grey images)") +
         help_line("--output-dir DIR", "write every output into DIR") +
         help_line("--in-place", "allow writing over the input file") +
         help_line("--skip-existing",
                   "leave alone an output newer than its input") +
         help_line("--jobs N", "files filtered at once (default 1)") +
         help_line(
             "--threads N",
             "threads per file (default: the cores, shared by the jobs)") +
         help_line("--memory-limit SIZE",
                   "memory the images at once may use, such as 8G (powers of "
                   "1024; default: what the system has available); a larger "
                   "image is filtered in strips that fit") +
         help_line("--tile-size T",
                   "filter in tiles of T x T pixels, each with the filter's "
                   "reach as margin (same bytes, more time)") +
         help_line("--tiles-of K/N",
                   "filter task K's share (K = 0 to N-1) of the tiles into "
                   "part files; parts already made from the same input and "
                   "settings are kept") +
         help_line("--part-dir DIR", "where --tiles-of writes the parts") +
         help_line("--join-parts DIR",
                   "write OUTPUT from the parts in DIR; refused when one is "
                   "missing or was made from another input or other "
                   "settings") +
         help_line("--quiet", "no progress bar") +
         help_line("--help", "this text") +
         help_line("--version", "the version") +
         "\n"
         "Exit status: 0 done, 1 a file failed (the others are still done),\n"
         "2 a usage error (nothing done), 130/143 interrupted.\n";
}

struct Options {
  double sigma = shock_settings[SHOCK_SIGMA].default_value;
  double rho = shock_settings[SHOCK_RHO].default_value;
  double time = shock_settings[SHOCK_TIME].default_value;
  bool link_channels = shock_switches[SHOCK_LINK_CHANNELS].default_value != 0;
  bool bind_rho = false, in_place = false, quiet = false, skip_existing = false;
  int jobs = 1, threads = 0;
  std::size_t memory_limit = 0; // 0: what is available
  int tile_size = 0;            // 0: whole images, or strips that fit
  int task = -1, tasks = 0;     // --tiles-of K/N
  std::string output_dir, part_dir, join_dir;
  std::vector<std::string> files;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double parse_number(const std::string &option, const std::string &text) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0')
    throw UsageError(option + ": '" + text + "' is not a number");
  return v;
}

// A whole number from 1 to max; what names the unit in the refusal
// ("a whole number", "a whole number of pixels").
int parse_whole(const std::string &option, const std::string &text, long max,
                const char *what) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < 1 || v > max)
    throw UsageError(option + ": '" + text + "' is not allowed; use " + what +
                     " from 1 to " + std::to_string(max));
  return int(v);
}

int parse_count(const std::string &option, const std::string &text) {
  return parse_whole(option, text, 1024, "a whole number");
}

int parse_tile_size(const std::string &option, const std::string &text) {
  return parse_whole(option, text, 1000000, "a whole number of pixels");
}

// K/N: task K of N, counted from 0 as Slurm's array task ids are.
void parse_task(const std::string &option, const std::string &text,
                Options &o) {
  char *end = nullptr;
  errno = 0;
  const long k = std::strtol(text.c_str(), &end, 10);
  long n = 0;
  bool ok = !text.empty() && end != text.c_str() && *end == '/' &&
            std::isdigit((unsigned char)text[0]);
  if (ok) {
    const char *rest = end + 1;
    n = std::strtol(rest, &end, 10);
    ok = *rest && std::isdigit((unsigned char)*rest) && *end == '\0' &&
         errno != ERANGE && n >= 1 && n <= 1000000 && k >= 0 && k < n;
  }
  if (!ok)
    throw UsageError(option + ": '" + text +
                     "' is not allowed; use K/N with N from 1 to 1000000 "
                     "and K from 0 to N-1, such as 3/8");
  o.task = int(k);
  o.tasks = int(n);
}

// A size in bytes with an optional K, M, G or T (powers of 1024).
std::size_t parse_size(const std::string &option, const std::string &text) {
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  std::string unit = end ? end : "";
  if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b'))
    unit.pop_back();
  const std::string units = "KMGT";
  double scale = 1;
  if (unit.size() == 1 &&
      units.find(char(std::toupper(unit[0]))) != std::string::npos)
    scale =
        std::pow(1024.0, double(units.find(char(std::toupper(unit[0]))) + 1));
  else if (!unit.empty())
    v = NAN;
  v *= scale;
  if (text.empty() || !(v >= 1) || v > 1.8e19)
    throw UsageError(option + ": '" + text +
                     "' is not allowed; use a size such as 512M, 8G or 1T");
  return std::size_t(v);
}

// The value of a switch given as --name=value.
bool parse_switch(const std::string &option, const std::string &text) {
  if (text == "true" || text == "yes" || text == "1")
    return true;
  if (text == "false" || text == "no" || text == "0")
    return false;
  throw UsageError(option + ": '" + text +
                   "' is not allowed; use true or false");
}

void check_setting(const std::string &option, ShockSettingId id, double v) {
  char message[200];
  if (!shock_check_setting(id, v, message, sizeof message))
    throw UsageError(option + ": " + message);
}

Options parse(int argc, char **argv) {
  Options o;
  bool rho_given = false, only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (only_files || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    // --name value or --name=value.
    const std::size_t eq = arg.find('=');
    const std::string a = arg.substr(0, eq);
    const bool inline_value = eq != std::string::npos;
    auto value = [&]() -> std::string {
      if (inline_value)
        return arg.substr(eq + 1);
      if (i + 1 >= argc)
        throw UsageError(a + " needs a value");
      return argv[++i];
    };
    auto flag = [&]() {
      if (inline_value)
        throw UsageError(a + " takes no value");
      return true;
    };
    if (a == "--help" && flag()) {
      std::fputs(usage_text().c_str(), stdout);
      std::exit(0);
    } else if (a == "--version" && flag()) {
      std::printf("shock-filter %s\n", SHOCK_VERSION);
      std::exit(0);
    } else if (a == "--sigma") {
      o.sigma = parse_number(a, value());
    } else if (a == "--rho") {
      o.rho = parse_number(a, value());
      rho_given = true;
    } else if (a == "--time") {
      o.time = parse_number(a, value());
    } else if (a == "--link-channels") {
      o.link_channels = !inline_value || parse_switch(a, arg.substr(eq + 1));
    } else if (a == "--bind-rho") {
      o.bind_rho = flag();
    } else if (a == "--in-place") {
      o.in_place = flag();
    } else if (a == "--skip-existing") {
      o.skip_existing = flag();
    } else if (a == "--quiet") {
      o.quiet = flag();
    } else if (a == "--jobs") {
      o.jobs = parse_count(a, value());
    } else if (a == "--threads") {
      o.threads = parse_count(a, value());
    } else if (a == "--memory-limit") {
      o.memory_limit = parse_size(a, value());
    } else if (a == "--output-dir") {
      o.output_dir = value();
    } else if (a == "--tile-size") {
      o.tile_size = parse_tile_size(a, value());
    } else if (a == "--tiles-of") {
      parse_task(a, value(), o);
    } else if (a == "--part-dir") {
      o.part_dir = value();
    } else if (a == "--join-parts") {
      o.join_dir = value();
    } else {
      throw UsageError("unknown option " + a + " (see --help)");
    }
  }
  if (o.bind_rho && rho_given)
    throw UsageError("--bind-rho and --rho exclude each other");
  check_setting("--sigma", SHOCK_SIGMA, o.sigma);
  if (o.bind_rho)
    o.rho = shock_bound_rho(o.sigma);
  check_setting("--rho", SHOCK_RHO, o.rho);
  check_setting("--time", SHOCK_TIME, o.time);
  if (o.tasks > 0 || !o.part_dir.empty()) {
    if (o.tasks == 0 || o.part_dir.empty() || !o.tile_size)
      throw UsageError("--tiles-of K/N, --part-dir DIR and --tile-size T go "
                       "together (see --help)");
    if (!o.join_dir.empty() || !o.output_dir.empty() || o.files.size() != 1)
      throw UsageError("--tiles-of takes one INPUT and no output (see --help)");
  } else if (!o.join_dir.empty()) {
    if (!o.tile_size)
      throw UsageError("--join-parts needs the --tile-size the parts were "
                       "made with");
    if (!o.output_dir.empty() || o.files.size() != 2)
      throw UsageError("--join-parts takes INPUT and OUTPUT (see --help)");
    struct stat st;
    if (stat(o.join_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw UsageError("--join-parts: " + o.join_dir + " is not a folder");
  } else if (o.output_dir.empty()) {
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

std::string base_name(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string output_for(const Options &o, const std::string &input) {
  if (o.output_dir.empty())
    return o.files[1];
  return o.output_dir + "/" + base_name(input);
}

// Under --output-dir two inputs of the same name would overwrite each
// other's result: refused before anything is written.
void check_distinct_outputs(const Options &o,
                            const std::vector<std::string> &inputs) {
  if (o.output_dir.empty())
    return;
  std::map<std::string, std::string> seen;
  for (const std::string &in : inputs) {
    const auto found = seen.emplace(base_name(in), in);
    if (!found.second)
      throw UsageError(found.first->second + " and " + in +
                       " would both be written to " + output_for(o, in) +
                       "; filter them into different folders");
  }
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An output written after its input was last changed: every output comes
// from a rename of a complete file, so one that exists is whole.
bool up_to_date(const std::string &input, const std::string &output) {
  struct stat si, so;
  if (stat(input.c_str(), &si) != 0 || lstat(output.c_str(), &so) != 0 ||
      !S_ISREG(so.st_mode))
    return false;
  return so.st_mtim.tv_sec > si.st_mtim.tv_sec ||
         (so.st_mtim.tv_sec == si.st_mtim.tv_sec &&
          so.st_mtim.tv_nsec > si.st_mtim.tv_nsec);
}

Progress *progress = nullptr;

// The core's progress, with the file's slot in the progress line as user
// data.
void report_progress(double fraction, void *slot) {
  progress->update(*static_cast<const int *>(slot), fraction);
}

coherence_shock::Settings settings_of(const Options &o) {
  coherence_shock::Settings settings;
  settings.sigma = o.sigma;
  settings.rho = o.rho;
  settings.time = o.time;
  settings.link_channels = o.link_channels;
  return settings;
}

std::string size_text(const ImageHeader &h) {
  return std::to_string(h.width) + " x " + std::to_string(h.height) + " x " +
         std::to_string(h.channels) + " samples";
}

std::string limit_text(const Options &o, const MemoryBudget &budget) {
  return memory_text(budget.limit()) +
         (o.memory_limit ? " is the --memory-limit"
                         : " is available (--memory-limit raises it)");
}

struct Reservation {
  MemoryBudget &budget;
  std::size_t bytes;
  ~Reservation() { budget.release(bytes); }
};

// An image larger than the budget (or --tile-size given): filtered in
// tiles, full-width strips as tall as fit by default.
void filter_tiled(const Options &o, MemoryBudget &budget,
                  const std::string &input, const std::string &output,
                  const ImageHeader &header,
                  const coherence_shock::Settings &settings, std::size_t need,
                  int threads, int &slot) {
  const std::string whole = input + ": " + size_text(header) + " need " +
                            memory_text(need) + " of working memory";
  if (header.exr || !can_stream(output))
    throw std::runtime_error(
        (need > budget.limit()
             ? whole + "; " + limit_text(o, budget) + "; "
             : (header.exr ? input : output) + ": --tile-size: ") +
        "OpenEXR and WebP files are read and written whole (in strips: PNG, "
        "JPEG, TIFF, PPM/PGM)");
  int tile_width = o.tile_size, tile_height = o.tile_size;
  if (!o.tile_size) {
    tile_width = header.width;
    tile_height = strip_height_for(header, settings, budget.limit());
    if (tile_height == 0)
      throw std::runtime_error(
          whole + ", or " +
          memory_text(tiled_memory(header, header.width, 1, settings)) +
          " in strips of one row; " + limit_text(o, budget));
  }
  const std::size_t tiled =
      tiled_memory(header, tile_width, tile_height, settings);
  if (!budget.reserve(tiled))
    throw std::runtime_error(input + ": tiles of " +
                             std::to_string(tile_width) + " x " +
                             std::to_string(tile_height) + " need " +
                             memory_text(tiled) + "; " + limit_text(o, budget));
  Reservation held{budget, tiled};
  TiledRun run;
  run.input = input;
  run.header = header;
  run.settings = settings;
  run.threads = threads;
  run.progress = report_progress;
  run.user = &slot;
  filter_in_tiles(run, tile_width, tile_height, output);
  progress->finish(slot);
  if (header.pages > 1)
    progress->message(input + ": has " + std::to_string(header.pages) +
                      " pages; only the first is filtered");
}

// --tiles-of and --join-parts: one image, one task; the exit status.
int run_parts(const Options &o, int threads) {
  const std::string &input = o.files[0];
  int slot = progress->start(input);
  try {
    TiledRun run;
    run.input = input;
    run.header = read_header(input);
    run.settings = settings_of(o);
    run.threads = threads;
    run.progress = report_progress;
    run.user = &slot;
    if (run.header.exr)
      throw std::runtime_error(input + ": OpenEXR files are read whole; "
                                       "tiles need PNG, JPEG, TIFF or PPM/PGM");
    if (o.tasks > 0) {
      const PartsDone done =
          filter_parts(run, o.tile_size, o.task, o.tasks, o.part_dir);
      progress->finish(slot);
      if (!o.quiet)
        progress->message(
            o.part_dir + ": tiles " + std::to_string(done.first + 1) + " to " +
            std::to_string(done.last) + " of " + std::to_string(done.tiles) +
            ": " + std::to_string(done.filtered) + " filtered, " +
            std::to_string(done.kept) + " already done");
    } else {
      const std::string &output = o.files[1];
      if (!o.in_place && same_file(input, output))
        throw std::runtime_error(output + ": is the input file itself; give "
                                          "--in-place to write over it");
      if (!can_stream(output))
        throw std::runtime_error(output + ": OpenEXR and WebP are written "
                                          "whole; join parts into PNG, JPEG, "
                                          "TIFF or PPM/PGM");
      join_parts(run, o.tile_size, o.join_dir, output);
      progress->finish(slot);
    }
    return 0;
  } catch (const std::bad_alloc &) {
    progress->finish(slot);
    progress->message(input + ": not enough memory to filter it");
  } catch (const std::exception &e) {
    progress->finish(slot);
    progress->message(e.what());
  }
  return 1;
}

// Working memory charged to the budget, given back when dropped.
class Charge {
public:
  Charge() = default;
  Charge(MemoryBudget &budget, std::size_t bytes)
      : budget_(&budget), bytes_(bytes) {}
  Charge(Charge &&other) noexcept { *this = std::move(other); }
  Charge &operator=(Charge &&other) noexcept {
    if (this != &other) {
      drop();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.budget_ = nullptr;
    }
    return *this;
  }
  ~Charge() { drop(); }
  void drop() {
    if (budget_)
      budget_->release(bytes_);
    budget_ = nullptr;
  }

private:
  MemoryBudget *budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// One file on its way from reading through filtering to writing.
struct FileWork {
  enum Kind { failed, tiled, loaded } kind = failed;
  std::string input, output;
  ImageHeader header;
  std::size_t need = 0;
  std::unique_ptr<LoadedImage> image;
  Charge charge;     // the image's working memory while it is held
  std::string error; // the line a failure prints
  int slot = -1;
};

// Runs one step of a file; a failure turns it into its error line and
// gives its memory back.
template <typename Step> bool guarded(FileWork &w, Step step) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc &) {
    w.error = w.input + ": not enough memory to filter it";
  } catch (const std::exception &e) {
    w.error = e.what();
  }
  w.kind = FileWork::failed;
  w.image.reset();
  w.charge.drop();
  return false;
}

// Checks the file and decodes it, charging its memory to the budget (waiting
// for room); an image larger than the budget is left to the tiled run.
void decode_file(const Options &o, MemoryBudget &budget, FileWork &w) {
  guarded(w, [&] {
    if (!o.in_place && same_file(w.input, w.output))
      throw std::runtime_error(w.output + ": is the input file itself; give "
                                          "--in-place to write over it");
    if (!can_write(w.output))
      throw std::runtime_error(w.output + ": unknown extension; use one of " +
                               known_extensions());
    w.header = read_header(w.input);
    w.need = working_memory(w.header);
    if (o.tile_size || w.need > budget.limit()) {
      w.kind = FileWork::tiled;
      return;
    }
    if (!budget.reserve(w.need))
      throw std::runtime_error(w.input + ": " + size_text(w.header) + " need " +
                               memory_text(w.need) + " of working memory; " +
                               limit_text(o, budget));
    w.charge = Charge(budget, w.need);
    w.image.reset(new LoadedImage);
    load_image(w.input, w.header, *w.image);
    w.kind = FileWork::loaded;
  });
}

void filter_loaded(const Options &o, FileWork &w, int threads) {
  if (w.kind != FileWork::loaded)
    return;
  guarded(w, [&] {
    LoadedImage &image = *w.image;
    if (image.bytes)
      coherence_shock::fast_filter_bytes_in_place(
          image.bytes.get(), w.header.width, w.header.height, w.header.channels,
          settings_of(o), report_progress, &w.slot, threads);
    else
      coherence_shock::fast_filter_floats_in_place(
          *image.floats, settings_of(o), report_progress, &w.slot, threads);
  });
}

// Writes a filtered image and ends the file's slot; false (after one error
// line) when the file failed at any step.
bool write_file(FileWork &w) {
  if (w.kind == FileWork::loaded &&
      guarded(w, [&] { save_image(w.output, *w.image); })) {
    w.image.reset();
    w.charge.drop();
    progress->finish(w.slot);
    // Said once the file is done: a file that fails gets its error line
    // alone.
    if (w.header.pages > 1)
      progress->message(w.input + ": has " + std::to_string(w.header.pages) +
                        " pages; only the first is filtered");
    return true;
  }
  progress->finish(w.slot);
  progress->message(w.error);
  return false;
}

bool run_tiled(const Options &o, MemoryBudget &budget, FileWork &w,
               int threads) {
  if (guarded(w, [&] {
        filter_tiled(o, budget, w.input, w.output, w.header, settings_of(o),
                     w.need, threads, w.slot);
      }))
    return true;
  progress->finish(w.slot);
  progress->message(w.error);
  return false;
}

FileWork work_for(const Options &o, const std::string &input) {
  FileWork w;
  w.input = input;
  w.output = output_for(o, input);
  return w;
}

// Filters one file; false (after one error line) when it failed.
bool filter_file(const Options &o, MemoryBudget &budget,
                 const std::string &input, int threads) {
  FileWork w = work_for(o, input);
  if (o.skip_existing && up_to_date(input, w.output))
    return true;
  w.slot = progress->start(input);
  decode_file(o, budget, w);
  if (w.kind == FileWork::tiled)
    return run_tiled(o, budget, w, threads);
  filter_loaded(o, w, threads);
  return write_file(w);
}

// One job over several files: the next file is decoded and the last one
// encoded and written while this one is filtered, one image ahead and one
// behind at most, each charged to the budget. Files are started, reported
// and written in the order given, as one after the other would be; returns
// the files that failed.
int filter_overlapped(const Options &o, MemoryBudget &budget,
                      const std::vector<std::string> &inputs, int threads) {
  Handoff<FileWork> decoded, filtered;
  std::atomic<int> failed{0};
  std::thread reader([&] {
    for (const std::string &input : inputs) {
      FileWork w = work_for(o, input);
      if (o.skip_existing && up_to_date(input, w.output))
        continue;
      decoded.wait_taken();
      decode_file(o, budget, w);
      const bool tiled = w.kind == FileWork::tiled;
      decoded.put(std::move(w));
      // A tiled run reserves its own memory: nothing is read ahead of it,
      // so that neither waits for memory the other holds.
      if (tiled)
        decoded.wait_done();
    }
    decoded.close();
  });
  std::thread writer([&] {
    for (FileWork w; filtered.take(w); filtered.done())
      if (!write_file(w))
        ++failed;
  });
  for (FileWork w; decoded.take(w); decoded.done()) {
    w.slot = progress->start(w.input);
    if (w.kind == FileWork::tiled) {
      // The files before it are written and reported first.
      filtered.wait_done();
      if (!run_tiled(o, budget, w, threads))
        ++failed;
      continue;
    }
    filter_loaded(o, w, threads);
    filtered.wait_done();
    filtered.put(std::move(w));
  }
  filtered.close();
  reader.join();
  writer.join();
  return failed;
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  std::vector<std::string> inputs;
  try {
    o = parse(argc, argv);
    inputs =
        o.output_dir.empty() ? std::vector<std::string>{o.files[0]} : o.files;
    check_distinct_outputs(o, inputs);
    // With one output file its extension must name a format before any work.
    if (o.output_dir.empty() && o.files.size() == 2 && !can_write(o.files[1]))
      throw UsageError(o.files[1] + ": unknown extension; use one of " +
                       known_extensions());
  } catch (const UsageError &e) {
    std::fprintf(stderr, "shock-filter: %s\n", printable(e.what()).c_str());
    return 2;
  }
  install_signal_handlers();
  for (const std::string &input : inputs)
    keep_from_sweep(input);
  try {
    image_io_init(argv[0]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "shock-filter: %s\n", printable(e.what()).c_str());
    return 1;
  }

  Progress bar(!o.quiet && isatty(2), inputs.size());
  progress = &bar;
  MemoryBudget budget(o.memory_limit ? o.memory_limit : available_memory());
  const int jobs = std::max(1, std::min<int>(o.jobs, int(inputs.size())));
  const int threads = o.threads > 0
                          ? o.threads
                          : std::max(1, coherence_shock::thread_count() / jobs);

  if (o.tasks > 0 || !o.join_dir.empty()) {
    const int status = run_parts(o, threads);
    bar.end();
    image_io_exit();
    return status;
  }

  if (jobs == 1 && inputs.size() > 1) {
    const int failed = filter_overlapped(o, budget, inputs, threads);
    bar.end();
    image_io_exit();
    return failed > 0 ? 1 : 0;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < inputs.size();)
      if (!filter_file(o, budget, inputs[i], threads))
        ++failed;
  };
  std::vector<std::thread> pool;
  for (int j = 1; j < jobs; ++j)
    pool.emplace_back(worker);
  worker();
  for (std::thread &t : pool)
    t.join();
  bar.end();
  image_io_exit();
  return failed > 0 ? 1 : 0;
}
