// SPDX-License-Identifier: GPL-3.0-or-later
// The progress line on standard error: the file being filtered, a bar, the
// percentage and the time left. With several files it is one overall bar
// over the whole batch, naming the file started last.
#ifndef SHOCK_CLI_PROGRESS_HPP
#define SHOCK_CLI_PROGRESS_HPP

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class Progress {
public:
  Progress(bool enabled, std::size_t files);

  // A file starts; returns its slot for update() and finish().
  int start(const std::string &name);
  void update(int slot, double fraction);
  // The file is done, whether it succeeded or not.
  void finish(int slot);

  // A line of its own (an error or a note), the bar redrawn below it. The
  // line is printed through printable(): names in it stay on the line.
  void message(const std::string &line);
  // Ends the bar's line, once.
  void end();

private:
  void draw(bool force); // with the mutex held

  typedef std::chrono::steady_clock Clock;
  bool enabled_;
  std::size_t files_, done_ = 0;
  std::vector<double> running_; // fraction of each slot, < 0 when free
  std::string current_;
  Clock::time_point begin_, last_draw_;
  bool drawn_ = false;
  std::mutex mutex_;
};

#endif
