// SPDX-License-Identifier: GPL-3.0-or-later
// canvas_wait: how long a change takes to show on an X display. Takes a
// picture of a rectangle of the screen, runs a command (which changes
// something, e.g. xdotool typing a new setting), then watches the
// rectangle until it has stayed unchanged for a quiet period, and prints
// the seconds from the command's start to the first and to the last
// change seen. Used to time GIMP's canvas updates under Xvfb.
//
//   canvas_wait X Y W H QUIET_SECONDS LIMIT_SECONDS COMMAND
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char> grab(Display *d, int x, int y, int w, int h) {
  XImage *img = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(w),
                          unsigned(h), AllPlanes, ZPixmap);
  if (!img)
    return {};
  std::vector<char> bytes(img->data,
                          img->data + std::size_t(img->bytes_per_line) * h);
  XDestroyImage(img);
  return bytes;
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: %s X Y W H QUIET_SECONDS LIMIT_SECONDS "
                 "COMMAND\n",
                 argv[0]);
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const double quiet = std::atof(argv[5]), limit = std::atof(argv[6]);
  Display *d = XOpenDisplay(nullptr);
  if (!d || w <= 0 || h <= 0) {
    std::fprintf(stderr, "canvas_wait: no display or an empty rectangle\n");
    return 2;
  }
  std::vector<char> last = grab(d, x, y, w, h);
  const Clock::time_point start = Clock::now();
  if (std::system(argv[7]) != 0) {
    std::fprintf(stderr, "canvas_wait: the command failed\n");
    return 2;
  }
  double first = -1, latest = -1;
  Clock::time_point changed = Clock::now();
  while (since(start) < limit && (first < 0 || since(changed) < quiet)) {
    std::vector<char> now = grab(d, x, y, w, h);
    if (now != last) {
      latest = since(start);
      if (first < 0)
        first = latest;
      changed = Clock::now();
      last.swap(now);
    }
  }
  XCloseDisplay(d);
  if (first < 0) {
    std::printf("no change within %g s\n", limit);
    return 1;
  }
  std::printf("first change %.3f s, last change %.3f s\n", first, latest);
  return 0;
}
