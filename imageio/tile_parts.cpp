// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/tile_parts.hpp"
#include "imageio/safe_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using coherence_shock::Tile;

namespace {

// The input as it is now: its size, its last change and a hash of its
// first and last 64 KiB. Copying or editing the file makes its parts
// stale.
std::string input_identity(const std::string &path) {
  struct stat st;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0)
      close(fd);
    throw std::runtime_error(path + ": " + why);
  }
  unsigned long long hash = 14695981039346656037ull;
  std::vector<unsigned char> buf(65536);
  const off_t ends[2] = {0, std::max<off_t>(0, st.st_size - off_t(buf.size()))};
  for (off_t at : ends) {
    const ssize_t n = pread(fd, buf.data(), buf.size(), at);
    for (ssize_t i = 0; i < n; ++i)
      hash = (hash ^ buf[std::size_t(i)]) * 1099511628211ull;
  }
  close(fd);
  char text[128];
  std::snprintf(text, sizeof text, "%lld %lld.%09ld %016llx",
                (long long)st.st_size, (long long)st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, hash);
  return text;
}

// What a part says of where it came from; a part is used only when its
// label is the one its tile would get now.
std::string part_label(const TiledRun &run, const std::string &identity,
                       const Tile &t) {
  const ImageHeader &h = run.header;
  char text[512];
  std::snprintf(text, sizeof text,
                "input %s; image %d x %d x %d depth %d; sigma %.17g rho "
                "%.17g time %.17g link %d; tile %d %d %d %d; %s-endian",
                identity.c_str(), h.width, h.height, h.channels, int(h.depth),
                run.settings.sigma, run.settings.rho, run.settings.time,
                run.settings.link_channels ? 1 : 0, t.tile.x, t.tile.y,
                t.tile.width, t.tile.height,
                __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "little" : "big");
  return text;
}

std::string part_path(const std::string &dir, std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "/part-%06zu.tile", index);
  return dir + name;
}

// A part is a short text header, then the tile's samples as the filter
// gives them (bytes, or floats in this machine's byte order, which the
// label names):
//   shock-filter part
//   <label>
//   <width> <height> <channels> <bytes per sample>
std::string part_header(const std::string &label, const Tile &t,
                        const ImageHeader &h) {
  return "shock-filter part\n" + label + "\n" + std::to_string(t.tile.width) +
         " " + std::to_string(t.tile.height) + " " +
         std::to_string(h.channels) + " " +
         std::to_string(filter_sample_size(h)) + "\n";
}

std::size_t part_samples(const Tile &t, const ImageHeader &h) {
  return std::size_t(t.tile.width) * t.tile.height * h.channels *
         filter_sample_size(h);
}

// Opens the part when it is there, complete, with the header its tile
// would get now; -1 otherwise, with missing saying which.
int open_part(const std::string &path, const std::string &label, const Tile &t,
              const ImageHeader &h, bool &missing) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0)
    return -1;
  const std::string header = part_header(label, t, h);
  std::string found(header.size(), '\0');
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      std::size_t(st.st_size) != header.size() + part_samples(t, h) ||
      pread(fd, &found[0], found.size(), 0) != ssize_t(found.size()) ||
      found != header) {
    close(fd);
    return -1;
  }
  return fd;
}

void read_part(int fd, const std::string &path, const std::string &label,
               const Tile &t, const ImageHeader &h, unsigned char *out) {
  std::size_t n = part_samples(t, h);
  off_t at = off_t(part_header(label, t, h).size());
  while (n > 0) {
    const ssize_t r = pread(fd, out, n, at);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      throw std::runtime_error(
          path + ": cannot be read (" +
          (r < 0 ? std::strerror(errno) : "shorter than its header says") +
          ")");
    out += r;
    at += r;
    n -= std::size_t(r);
  }
}

void write_part(const std::string &path, const std::string &label,
                const Tile &t, const ImageHeader &h, const void *samples) {
  SafeFile file(path);
  try {
    const std::string header = part_header(label, t, h);
    write_all(file.fd(), header.data(), header.size());
    write_all(file.fd(), samples, part_samples(t, h));
  } catch (const std::exception &e) {
    throw std::runtime_error(path + ": could not be written (" + e.what() +
                             ")");
  }
  file.commit();
}

void report(const TiledRun &run, double fraction) {
  if (run.progress)
    run.progress(fraction, run.user);
}

// The output's rows from the parts, a row of tiles at a time.
class PartSource : public RowSource {
public:
  PartSource(const TiledRun &run, const std::vector<Tile> &plan,
             const std::string &dir, const std::string &identity, int tile_size)
      : run_(run), plan_(plan), dir_(dir), identity_(identity),
        tile_size_(tile_size),
        columns_((run.header.width + tile_size - 1) / tile_size),
        row_(std::size_t(run.header.width) * run.header.channels *
             filter_sample_size(run.header)) {}

  void rows(int y, int count, void *filter) override {
    unsigned char *dest = static_cast<unsigned char *>(filter);
    for (int i = 0; i < count; ++i) {
      const int r = (y + i) / tile_size_;
      if (r != current_)
        load_row(r);
      std::memcpy(dest + i * row_,
                  band_.data() + std::size_t(y + i - r * tile_size_) * row_,
                  row_);
    }
    report(run_, double(y + count) / run_.header.height);
  }

private:
  void load_row(int r) {
    const ImageHeader &h = run_.header;
    const std::size_t fs = filter_sample_size(h);
    band_.resize(std::size_t(plan_[std::size_t(r) * columns_].tile.height) *
                 row_);
    for (int c = 0; c < columns_; ++c) {
      const std::size_t index = std::size_t(r) * columns_ + c;
      const Tile &t = plan_[index];
      const std::string path = part_path(dir_, index);
      const std::string label = part_label(run_, identity_, t);
      bool missing = false;
      const int fd = open_part(path, label, t, h, missing);
      if (fd < 0)
        throw std::runtime_error(path + ": changed while the parts were "
                                        "being joined");
      const std::size_t tile_row = std::size_t(t.tile.width) * h.channels * fs;
      tile_.resize(tile_row * t.tile.height);
      try {
        read_part(fd, path, label, t, h, tile_.data());
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
      for (int y = 0; y < t.tile.height; ++y)
        std::memcpy(band_.data() + y * row_ +
                        std::size_t(t.tile.x) * h.channels * fs,
                    tile_.data() + y * tile_row, tile_row);
    }
    current_ = r;
  }

  const TiledRun &run_;
  const std::vector<Tile> &plan_;
  std::string dir_, identity_;
  int tile_size_, columns_;
  std::size_t row_;
  std::vector<unsigned char> band_, tile_;
  int current_ = -1;
};

} // namespace

PartsDone filter_parts(const TiledRun &run, int tile_size, int task, int tasks,
                       const std::string &dir) {
  // Each task of an array may be the first to get here.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error(dir + ": cannot be made (" + std::strerror(errno) +
                             ")");
  const std::vector<Tile> plan = coherence_shock::plan_tiles(
      run.header.width, run.header.height, tile_size, tile_size, run.settings);
  PartsDone done;
  done.tiles = int(plan.size());
  done.first = int((long long)plan.size() * task / tasks);
  done.last = int((long long)plan.size() * (task + 1) / tasks);
  const std::string identity = input_identity(run.input);
  auto lock = lock_image_io();
  InputRows input(run.input, run.header);
  TileFilter filter(run, input);
  const std::vector<Tile> mine(plan.begin() + done.first,
                               plan.begin() + done.last);
  const std::vector<double> shares = work_shares(mine);
  std::vector<unsigned char> out;
  double progress = 0;
  for (int i = done.first; i < done.last; ++i) {
    const Tile &t = plan[std::size_t(i)];
    const std::string path = part_path(dir, std::size_t(i));
    const std::string label = part_label(run, identity, t);
    const double share = shares[std::size_t(i - done.first)];
    bool missing = false;
    const int fd = open_part(path, label, t, run.header, missing);
    if (fd >= 0) {
      close(fd);
      ++done.kept;
    } else {
      out.resize(std::size_t(t.tile.width) * t.tile.height *
                 run.header.channels * filter_sample_size(run.header));
      filter.filter(t, out.data(), progress, share);
      write_part(path, label, t, run.header, out.data());
      ++done.filtered;
    }
    progress += share;
    report(run, progress);
  }
  input.finish();
  return done;
}

void join_parts(const TiledRun &run, int tile_size, const std::string &dir,
                const std::string &output) {
  const std::vector<Tile> plan = coherence_shock::plan_tiles(
      run.header.width, run.header.height, tile_size, tile_size, run.settings);
  const std::string identity = input_identity(run.input);
  auto lock = lock_image_io();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string path = part_path(dir, i);
    bool missing = false;
    const int fd = open_part(path, part_label(run, identity, plan[i]), plan[i],
                             run.header, missing);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    const std::string which = " (tile " + std::to_string(i + 1) + " of " +
                              std::to_string(plan.size()) + ")";
    throw std::runtime_error(
        missing ? path + which + " is missing; run its task again"
                : path + which +
                      " was made from another input, other settings or "
                      "another --tile-size; run its task again");
  }
  InputRows input(run.input, run.header);
  PartSource source(run, plan, dir, identity, tile_size);
  save_streamed(output, run.header, input.metadata(), source);
}
