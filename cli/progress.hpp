// SPDX-License-Identifier: GPL-3.0-or-later
// Progress on standard error: the file being filtered, the percentage and
// the time left. As a bar, redrawn in place on one line (for a terminal),
// or as lines, one every few percent or every few seconds, whichever is
// rarer (for a log). With several files it is one overall figure for the
// whole batch, naming the file started last.
#ifndef SHOCK_CLI_PROGRESS_HPP
#define SHOCK_CLI_PROGRESS_HPP

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

enum class ProgressMode { bar, lines, none };

class Progress {
public:
  // lines_every: the least time between two lines, in seconds.
  Progress(ProgressMode mode, std::size_t files, double lines_every = 5);

  // A file starts; returns its slot for update() and finish().
  int start(const std::string &name);
  void update(int slot, double fraction);
  // The file is done, whether it succeeded or not.
  void finish(int slot);

  // A line of its own (an error or a note), the bar redrawn below it. The
  // line is printed through printable(): names in it stay on the line.
  void message(const std::string &line);
  // Ends the bar's line, or after progress lines gives the last, once.
  void end();

private:
  void draw(bool force); // with the mutex held
  double fraction() const;
  std::string label() const;

  typedef std::chrono::steady_clock Clock;
  ProgressMode mode_;
  double lines_every_;
  std::size_t files_, done_ = 0;
  std::vector<double> running_; // fraction of each slot, < 0 when free
  std::string current_;
  Clock::time_point begin_, last_draw_;
  double last_line_fraction_ = 0;
  Clock::time_point last_line_;
  bool lined_ = false; // a progress line was written
  bool drawn_ = false;
  std::mutex mutex_;
};

#endif
