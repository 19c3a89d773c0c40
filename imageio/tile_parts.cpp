// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/tile_parts.hpp"
#include "imageio/safe_file.hpp"

#include <cerrno>
#include <cstdint>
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

// " (tile 4 of 0 to 11)": tiles count from 0, as their parts' names and
// the tasks of --tiles-of do.
std::string which_tile(std::size_t index, std::size_t tiles) {
  return " (tile " + std::to_string(index) + " of 0 to " +
         std::to_string(tiles - 1) + ")";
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
//   checksum <16 hex digits>
// The checksum covers the lines above it and the samples: a part crosses
// storage and networks between the node that wrote it and the join.
std::string part_header(const std::string &label, const Tile &t,
                        const ImageHeader &h) {
  return "shock-filter part\n" + label + "\n" + std::to_string(t.tile.width) +
         " " + std::to_string(t.tile.height) + " " +
         std::to_string(h.channels) + " " +
         std::to_string(filter_sample_size(h)) + "\n";
}

const std::size_t kChecksumLine = 26; // "checksum " + 16 digits + "\n"

std::string checksum_line(std::uint64_t sum) {
  char text[32];
  std::snprintf(text, sizeof text, "checksum %016llx\n",
                (unsigned long long)sum);
  return text;
}

// A 64-bit hash taken 8 bytes at a time: each step is a bijection of the
// running value and of the word, so a change within one word always shows.
class Checksum {
public:
  void add(const void *data, std::size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (; n > 0; --n, ++p) {
      word_ |= std::uint64_t(*p) << (8 * fill_);
      if (++fill_ == 8)
        flush();
    }
  }
  std::uint64_t value() {
    // The length closes it, so that trailing zero bytes count.
    const std::uint64_t length = bytes_ + fill_;
    if (fill_)
      flush();
    word_ = length;
    flush();
    return sum_;
  }

private:
  void flush() {
    sum_ = (sum_ ^ word_) * 0x9e3779b97f4a7c15ull;
    sum_ ^= sum_ >> 29;
    bytes_ += 8;
    word_ = 0;
    fill_ = 0;
  }
  std::uint64_t sum_ = 0xcbf29ce484222325ull, word_ = 0, bytes_ = 0;
  unsigned fill_ = 0;
};

std::size_t part_samples(const Tile &t, const ImageHeader &h) {
  return std::size_t(t.tile.width) * t.tile.height * h.channels *
         filter_sample_size(h);
}

enum class PartState { whole, missing, stale };

// Opens the part when it is there, of the right size, with the header its
// tile would get now (its samples are checked as read_part reads them);
// -1 otherwise, with state saying why.
int open_part(const std::string &path, const std::string &label, const Tile &t,
              const ImageHeader &h, PartState &state) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  state = fd < 0 && errno == ENOENT ? PartState::missing : PartState::stale;
  if (fd < 0)
    return -1;
  const std::string header = part_header(label, t, h);
  std::string found(header.size() + kChecksumLine, '\0');
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      std::size_t(st.st_size) != found.size() + part_samples(t, h) ||
      pread(fd, &found[0], found.size(), 0) != ssize_t(found.size()) ||
      found.compare(0, header.size(), header) != 0 ||
      found.compare(header.size(), 9, "checksum ") != 0) {
    close(fd);
    return -1;
  }
  state = PartState::whole;
  return fd;
}

// Reads the part's samples into out; false when they do not match its
// checksum.
bool read_part(int fd, const std::string &path, const std::string &label,
               const Tile &t, const ImageHeader &h, unsigned char *out) {
  const std::string header = part_header(label, t, h);
  std::string line(kChecksumLine, '\0');
  if (pread(fd, &line[0], line.size(), off_t(header.size())) !=
      ssize_t(line.size()))
    throw std::runtime_error(path + ": cannot be read (" +
                             std::strerror(errno) + ")");
  std::size_t n = part_samples(t, h);
  off_t at = off_t(header.size() + line.size());
  Checksum sum;
  sum.add(header.data(), header.size());
  while (n > 0) {
    const ssize_t r = pread(fd, out, n, at);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      throw std::runtime_error(
          path + ": cannot be read (" +
          (r < 0 ? std::strerror(errno) : "shorter than its header says") +
          ")");
    sum.add(out, std::size_t(r));
    out += r;
    at += r;
    n -= std::size_t(r);
  }
  return line == checksum_line(sum.value());
}

void write_part(const std::string &path, const std::string &label,
                const Tile &t, const ImageHeader &h, const void *samples) {
  SafeFile file(path);
  try {
    const std::string header = part_header(label, t, h);
    Checksum sum;
    sum.add(header.data(), header.size());
    sum.add(samples, part_samples(t, h));
    const std::string line = checksum_line(sum.value());
    write_all(file.fd(), header.data(), header.size());
    write_all(file.fd(), line.data(), line.size());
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
      PartState state;
      const int fd = open_part(path, label, t, h, state);
      if (fd < 0)
        throw std::runtime_error(path + ": changed while the parts were "
                                        "being joined");
      const std::size_t tile_row = std::size_t(t.tile.width) * h.channels * fs;
      tile_.resize(tile_row * t.tile.height);
      bool whole = false;
      try {
        whole = read_part(fd, path, label, t, h, tile_.data());
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
      if (!whole)
        throw std::runtime_error(
            path + which_tile(index, plan_.size()) +
            " is damaged: its samples do not match its checksum; run its "
            "task again (it redoes only damaged or missing parts)");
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
    out.resize(part_samples(t, run.header));
    PartState state;
    const int fd = open_part(path, label, t, run.header, state);
    bool whole = false;
    if (fd >= 0) {
      try {
        whole = read_part(fd, path, label, t, run.header, out.data());
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
      done.damaged += !whole;
    }
    if (whole) {
      ++done.kept;
    } else {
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
    PartState state;
    const int fd = open_part(path, part_label(run, identity, plan[i]), plan[i],
                             run.header, state);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    const std::string which = which_tile(i, plan.size());
    throw std::runtime_error(
        state == PartState::missing
            ? path + which + " is missing; run its task again"
            : path + which +
                  " was made from another input, other settings or "
                  "another --tile-size; run its task again");
  }
  InputRows input(run.input, run.header);
  PartSource source(run, plan, dir, identity, tile_size);
  save_streamed(output, run.header, input.metadata(), source);
}
