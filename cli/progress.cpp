// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress.hpp"
#include "cli/printable.hpp"

#include <algorithm>
#include <cstdio>

namespace {

// The file's name, printable, its middle left out when it is long (cut
// between UTF-8 characters).
std::string base_name(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  std::string name =
      printable(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.size() > 40) {
    auto continuation = [&](std::size_t i) {
      return ((unsigned char)name[i] & 0xc0) == 0x80;
    };
    std::size_t head = 18, tail = name.size() - 19;
    while (head > 0 && continuation(head))
      --head;
    while (tail < name.size() && continuation(tail))
      ++tail;
    name = name.substr(0, head) + "..." + name.substr(tail);
  }
  return name;
}

std::string clock_text(double seconds) {
  const long s = long(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60,
                  s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

} // namespace

// Progress lines come at least this far apart.
const double kLineStep = 0.05;

Progress::Progress(ProgressMode mode, std::size_t files, double lines_every)
    : mode_(mode), lines_every_(lines_every), files_(files),
      begin_(Clock::now()), last_line_(begin_) {}

int Progress::start(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = base_name(name);
  for (std::size_t i = 0; i < running_.size(); ++i)
    if (running_[i] < 0) {
      running_[i] = 0;
      draw(true);
      return int(i);
    }
  running_.push_back(0);
  draw(true);
  return int(running_.size() - 1);
}

void Progress::update(int slot, double fraction) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_[std::size_t(slot)] = fraction;
  draw(false);
}

void Progress::finish(int slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_[std::size_t(slot)] = -1;
  ++done_;
  draw(true);
}

void Progress::message(const std::string &line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "%sshock-filter: %s\n", drawn_ ? "\r\033[K" : "",
               printable(line).c_str());
  if (drawn_)
    draw(true);
  std::fflush(stderr);
}

void Progress::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_)
    std::fputc('\n', stderr);
  // A run long enough to have shown progress lines ends with a line of its
  // own; a short one stays silent.
  if (mode_ == ProgressMode::lines && lined_)
    std::fprintf(
        stderr, "%s 100%% done in %s\n", label().c_str(),
        clock_text(std::chrono::duration<double>(Clock::now() - begin_).count())
            .c_str());
  drawn_ = false;
  mode_ = ProgressMode::none;
  std::fflush(stderr);
}

double Progress::fraction() const {
  // A running file counts at most 99 %: its file is still to be written,
  // and 100 % is shown once, when everything is done.
  double sum = double(done_);
  for (double f : running_)
    if (f > 0)
      sum += std::min(f, 0.99);
  return files_ ? std::min(1.0, sum / double(files_)) : 1.0;
}

std::string Progress::label() const {
  if (files_ > 1)
    return "[" + std::to_string(done_) + "/" + std::to_string(files_) + "] " +
           current_;
  return current_;
}

void Progress::draw(bool force) {
  if (mode_ == ProgressMode::none)
    return;
  const Clock::time_point now = Clock::now();
  const double fraction = this->fraction();
  const double elapsed = std::chrono::duration<double>(now - begin_).count();
  std::string left = "--:-- left";
  if (fraction >= 1.0)
    left = "done in " + clock_text(elapsed);
  else if (fraction > 0.01 && elapsed > 0.5)
    left = clock_text(elapsed * (1.0 - fraction) / fraction) + " left";
  if (mode_ == ProgressMode::lines) {
    if (fraction >= 1.0 || fraction < last_line_fraction_ + kLineStep ||
        std::chrono::duration<double>(now - last_line_).count() < lines_every_)
      return;
    last_line_ = now;
    last_line_fraction_ = fraction;
    lined_ = true;
    std::fprintf(stderr, "%s %3d%% %s\n", label().c_str(),
                 int(fraction * 100.0 + 1e-9), left.c_str());
    std::fflush(stderr);
    return;
  }
  if (!force && now - last_draw_ < std::chrono::milliseconds(100))
    return;
  last_draw_ = now;
  const int width = 24, filled = int(fraction * width + 1e-9);
  std::fprintf(stderr, "\r\033[K%s [%s%s] %3d%% %s", label().c_str(),
               std::string(std::size_t(filled), '#').c_str(),
               std::string(std::size_t(width - filled), '.').c_str(),
               int(fraction * 100.0 + 1e-9), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}
