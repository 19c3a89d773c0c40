// SPDX-License-Identifier: GPL-3.0-or-later
// shock-filter: the coherence-enhancing shock filter for image files.
//
//   shock-filter [options] INPUT OUTPUT
//   shock-filter [options] --output-dir DIR INPUT...
//   shock-filter [options] --tile-size T --tiles-of K/N --part-dir DIR INPUT
//   shock-filter [options] --tile-size T --join-parts DIR INPUT OUTPUT
#include "cli/handoff.hpp"
#include "cli/memory_budget.hpp"
#include "cli/options.hpp"
#include "cli/printable.hpp"
#include "cli/progress.hpp"
#include "filter/coherence_shock.hpp"
#include "imageio/image_io.hpp"
#include "imageio/safe_file.hpp"
#include "imageio/tile_parts.hpp"
#include "imageio/tiled_run.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

namespace {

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

// The least time between two progress lines: 5 s, or the seconds given in
// SHOCK_FILTER_PROGRESS_SECONDS (0: every 5 %, as the tests and a user who
// wants a finer log ask).
double lines_every() {
  const char *text = std::getenv("SHOCK_FILTER_PROGRESS_SECONDS");
  if (!text || !*text)
    return 5;
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  return *end == '\0' && v >= 0 && v <= 86400 ? v : 5;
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
  // Strips were planned to fit; the tall strips of a TIFF input beyond a
  // small budget cannot be helped (strip_height_for).
  const std::size_t tiled =
      std::min(tiled_memory(header, tile_width, tile_height, settings),
               o.tile_size ? SIZE_MAX : budget.limit());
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

// What a task of --tiles-of did. Tiles count from 0, as the parts' names
// and the tasks do: "parts: tiles 6 to 11 of 0 to 11: 1 filtered, 5
// already done".
std::string parts_line(const std::string &dir, const PartsDone &done) {
  const std::string all = " of 0 to " + std::to_string(done.tiles - 1);
  if (done.first == done.last)
    return dir + ": no tiles" + all + " for this task";
  std::string line = dir + ": tiles " + std::to_string(done.first) + " to " +
                     std::to_string(done.last - 1) + all + ": " +
                     std::to_string(done.filtered) + " filtered";
  if (done.damaged)
    line += " (" + std::to_string(done.damaged) + " of them damaged)";
  return line + ", " + std::to_string(done.kept) + " already done";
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
        progress->message(parts_line(o.part_dir, done));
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
    o = parse_options(argc, argv);
    inputs =
        o.output_dir.empty() ? std::vector<std::string>{o.files[0]} : o.files;
    check_distinct_outputs(o, inputs);
    // With one output file its extension must name a format before any work.
    if (o.output_dir.empty() && o.files.size() == 2 && !can_write(o.files[1]))
      throw UsageError(o.files[1] + ": unknown extension; use one of " +
                       known_extensions());
    make_output_dir(o);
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

  const ProgressMode mode = o.quiet            ? ProgressMode::none
                            : o.progress_given ? o.progress
                            : isatty(2)        ? ProgressMode::bar
                                               : ProgressMode::lines;
  Progress bar(mode, inputs.size(), lines_every());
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
