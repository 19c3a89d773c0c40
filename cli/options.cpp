// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/options.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#ifndef SHOCK_VERSION
// Stands in when the build defines no version; --version prints it.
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
  // The text starts at column 22: two spaces of indent and the column of 20. "  --memory-limit
  // SIZE" has 21 characters and gets one space; a longer option would still get one and push its
  // text to the right.
  out.resize(std::max<std::size_t>(out.size() + 1, 22), ' ');
  std::size_t column = out.size();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string word = text.substr(start, end - start);
    // A column above 22 means that the line already holds a word. The first word of a line is
    // therefore put down without a test, so a word wider than the line cannot cause endless
    // breaks. The 1 is the space before the word.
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
         help_line("--progress MODE",
                   "bar (redrawn on one line), lines (a line every 5 % or "
                   "5 seconds, whichever is rarer, for logs) or none; "
                   "default: bar on a terminal, lines otherwise") +
         help_line("--quiet", "no progress and no note of the tiles done") +
         help_line("--help", "this text") +
         help_line("--version", "the version") +
         "\n"
         "Exit status: 0 done, 1 a file failed (the others are still done),\n"
         "2 a usage error (nothing done), 130/143 interrupted.\n";
}

// Checks the spelling only; parse_options tests the range through check_setting once all options
// are read.
double parse_number(const std::string &option, const std::string &text) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // For an empty text end already points at the closing zero, so it needs its own test; the other
  // test refuses trailing characters, as in "1.5x".
  if (text.empty() || *end != '\0')
    throw UsageError(option + ": '" + text + "' is not a number");
  return v;
}

// A whole number from 1 to max; what names the unit in the refusal
// ("a whole number", "a whole number of pixels").
int parse_whole(const std::string &option, const std::string &text, long max,
                const char *what) {
  char *end = nullptr;
  // strtol reports overflow through errno but never clears it, so a value left by an earlier call
  // would refuse a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || v < 1 || v > max)
    throw UsageError(option + ": '" + text + "' is not allowed; use " + what +
                     " from 1 to " + std::to_string(max));
  // The cast loses nothing as long as callers pass a max that fits an int; the largest used here
  // is 1000000.
  return int(v);
}

// For --jobs and --threads. As 0 is refused, main can read a thread count of 0 or less as not
// given.
int parse_count(const std::string &option, const std::string &text) {
  return parse_whole(option, text, 1024, "a whole number");
}

// The lower limit of 1 leaves 0 free to mean that no --tile-size was given, which the checks in
// parse_options and the tiled run rely on.
int parse_tile_size(const std::string &option, const std::string &text) {
  return parse_whole(option, text, 1000000, "a whole number of pixels");
}

// K/N: task K of N, counted from 0 as Slurm's array task ids are.
void parse_task(const std::string &option, const std::string &text,
                Options &o) {
  // For "3/8" the first strtol gives k = 3 and stops at the slash, the second reads n = 8 up to
  // the end, and 3 < 8 holds. "8/8" is refused, since the last task of 8 is 7.
  char *end = nullptr;
  errno = 0;
  const long k = std::strtol(text.c_str(), &end, 10);
  long n = 0;
  // strtol would skip leading spaces and take a sign; asking for a digit first refuses " 3/8" and
  // "+3/8". The same is asked of N below.
  bool ok = !text.empty() && end != text.c_str() && *end == '/' &&
            std::isdigit((unsigned char)text[0]);
  if (ok) {
    const char *rest = end + 1;
    n = std::strtol(rest, &end, 10);
    // errno was cleared once before both calls, so this catches an overflow in K as well as in N.
    ok = *rest && std::isdigit((unsigned char)*rest) && *end == '\0' &&
         errno != ERANGE && n >= 1 && n <= 1000000 && k >= 0 && k < n;
  }
  if (!ok)
    throw UsageError(option + ": '" + text +
                     "' is not allowed; use K/N with N from 1 to 1000000 "
                     "and K from 0 to N-1, such as 3/8");
  // Set only after every test has passed. N is at least 1, so tasks > 0 is what tells
  // parse_options and main that --tiles-of was given.
  o.task = int(k);
  o.tasks = int(n);
}

// A size in bytes with an optional K, M, G or T (powers of 1024).
std::size_t parse_size(const std::string &option, const std::string &text) {
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  std::string unit = end ? end : "";
  // A closing B is optional: "8GB" is read as "8G" and "8B" as 8 bytes. "8GiB" leaves "Gi", which
  // is no single letter and is refused below.
  if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b'))
    unit.pop_back();
  const std::string units = "KMGT";
  double scale = 1;
  // The letter's place in units gives the power: G is at index 2, so the scale is 1024 to the
  // power 3 and "8G" gives 8589934592. Small letters count too.
  if (unit.size() == 1 &&
      units.find(char(std::toupper(unit[0]))) != std::string::npos)
    scale =
        std::pow(1024.0, double(units.find(char(std::toupper(unit[0]))) + 1));
  else if (!unit.empty())
    v = NAN;
  // An unknown unit has made v NaN, which stays NaN here and fails the v >= 1 test below, so it
  // gets the same message as a bad number.
  v *= scale;
  // Written as !(v >= 1) because every comparison with NaN is false. The upper bound lies just
  // under 2 to the power 64, so the cast to a 64-bit size_t is defined. No accepted size is 0,
  // which main takes as no --memory-limit.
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

// Puts the option's name before the message that shock_check_setting gives for a refused value.
void check_setting(const std::string &option, ShockSettingId id, double v) {
  char message[200];
  if (!shock_check_setting(id, v, message, sizeof message))
    throw UsageError(option + ": " + message);
}

} // namespace

// Reads the arguments from left to right, a repeated option replacing its earlier value, and tests
// ranges and combinations only after the loop, so that the order of options does not matter. A
// refusal is thrown as UsageError, which main prints before it exits with 2.
Options parse_options(int argc, char **argv) {
  Options o;
  bool rho_given = false, only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument count as file names. A value such as the -1 in "--sigma -1"
    // does not get here, as value() has already consumed it.
    if (only_files || arg.size() < 2 || arg[0] != '-') {
      o.files.push_back(arg);
      continue;
    }
    // Only the first "--" is dropped; a later one is a file name like all that follows it.
    if (arg == "--") {
      only_files = true;
      continue;
    }
    // --name value or --name=value.
    const std::size_t eq = arg.find('=');
    // Without an equals sign eq is npos, and substr then gives the whole argument.
    const std::string a = arg.substr(0, eq);
    const bool inline_value = eq != std::string::npos;
    auto value = [&]() -> std::string {
      if (inline_value)
        return arg.substr(eq + 1);
      if (i + 1 >= argc)
        throw UsageError(a + " needs a value");
      // Moves the loop's own index on, so that the value is not read again as an option or a file.
      // It must be called once per option at most, and it takes the next argument even if that
      // starts with a dash.
      return argv[++i];
    };
    // Returns true so that it can stand in a condition or be assigned; "--quiet=1" is refused
    // here.
    auto flag = [&]() {
      if (inline_value)
        throw UsageError(a + " takes no value");
      return true;
    };
    // flag() runs only when the name matches, so "--help=x" is an error about the value. The exit
    // is immediate: later arguments are not looked at.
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
      // The value alone cannot show whether --rho was given, as it may equal the default; the
      // clash with --bind-rho needs to know.
      rho_given = true;
    } else if (a == "--time") {
      o.time = parse_number(a, value());
    } else if (a == "--link-channels") {
      // The value counts only after an equals sign: in "--link-channels false" the word false is
      // taken as a file name, because the bare option has to work in front of INPUT.
      o.link_channels = !inline_value || parse_switch(a, arg.substr(eq + 1));
    } else if (a == "--bind-rho") {
      o.bind_rho = flag();
    } else if (a == "--in-place") {
      o.in_place = flag();
    } else if (a == "--skip-existing") {
      o.skip_existing = flag();
    } else if (a == "--progress") {
      const std::string mode = value();
      if (mode == "bar")
        o.progress = ProgressMode::bar;
      else if (mode == "lines")
        o.progress = ProgressMode::lines;
      else if (mode == "none")
        o.progress = ProgressMode::none;
      else
        throw UsageError(a + ": '" + mode +
                         "' is not allowed; use bar, lines or none");
      // Without this mark main picks bar or lines by whether standard error is a terminal. --quiet
      // wins over both.
      o.progress_given = true;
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
  // Sigma is tested before rho is derived from it, so a bad sigma is reported under its own option
  // and not as a bad --rho.
  check_setting("--sigma", SHOCK_SIGMA, o.sigma);
  if (o.bind_rho)
    o.rho = shock_bound_rho(o.sigma);
  check_setting("--rho", SHOCK_RHO, o.rho);
  check_setting("--time", SHOCK_TIME, o.time);
  // Either option alone leads here, so that a half-given set is refused and not run as a plain
  // filter job.
  if (o.tasks > 0 || !o.part_dir.empty()) {
    if (o.tasks == 0 || o.part_dir.empty() || !o.tile_size)
      throw UsageError("--tiles-of K/N, --part-dir DIR and --tile-size T go "
                       "together (see --help)");
    // A task writes parts only, so an output folder, a join folder or a second file is refused.
    if (!o.join_dir.empty() || !o.output_dir.empty() || o.files.size() != 1)
      throw UsageError("--tiles-of takes one INPUT and no output (see --help)");
  } else if (!o.join_dir.empty()) {
    if (!o.tile_size)
      throw UsageError("--join-parts needs the --tile-size the parts were "
                       "made with");
    if (!o.output_dir.empty() || o.files.size() != 2)
      throw UsageError("--join-parts takes INPUT and OUTPUT (see --help)");
    // The parts must already be there, so a missing folder is an error here, unlike with
    // --output-dir.
    struct stat st;
    if (stat(o.join_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw UsageError("--join-parts: " + o.join_dir + " is not a folder");
  } else if (o.output_dir.empty()) {
    // --tile-size alone also comes this way: it changes how the image is filtered, not which files
    // are named.
    if (o.files.size() != 2)
      throw UsageError("give INPUT and OUTPUT, or --output-dir DIR and the "
                       "inputs (see --help)");
  } else {
    // A folder that is not there yet is made once the options hold
    // (make_output_dir).
    struct stat st;
    // A failing stat is let through; a path that exists but is no folder is refused before
    // anything is made.
    if (stat(o.output_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      throw UsageError("--output-dir: " + o.output_dir + " is not a folder");
    if (o.files.empty())
      throw UsageError("--output-dir needs at least one input");
  }
  return o;
}

// Called by main after the other usage checks, so that a refused command line leaves no new folder
// behind. Only the last part of the path is made; a missing parent is an error.
void make_output_dir(const Options &o) {
  // errno is read only when mkdir has just failed, as the tests run from left to right. An
  // existing folder is fine, and parse_options has already refused other kinds of file at that
  // path.
  if (o.output_dir.empty() || mkdir(o.output_dir.c_str(), 0777) == 0 ||
      errno == EEXIST)
    return;
  throw UsageError("--output-dir: " + o.output_dir + " cannot be made (" +
                   std::strerror(errno) + ")");
}
