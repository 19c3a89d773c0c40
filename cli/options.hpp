// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's command line: its options, their checks and --help.
#ifndef SHOCK_CLI_OPTIONS_HPP
#define SHOCK_CLI_OPTIONS_HPP

#include "cli/progress.hpp"
#include "filter/settings.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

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
  // --progress; without it a bar on a terminal and lines otherwise.
  ProgressMode progress = ProgressMode::bar;
  bool progress_given = false;
  std::string output_dir, part_dir, join_dir;
  std::vector<std::string> files;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The options of argv, checked against each other; --help and --version
// print and exit. Throws UsageError naming what is wrong.
Options parse_options(int argc, char **argv);

// Makes the --output-dir folder when it is not there yet (its parent must
// be); throws UsageError naming it when that fails.
void make_output_dir(const Options &o);

#endif
