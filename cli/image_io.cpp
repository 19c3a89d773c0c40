#include "cli/image_io.hpp"

#include <gegl-metadatahash.h>
#include <gegl-plugin.h>
#include <gegl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// GEGL's file operations are not all safe to run side by side: files are
// read and written one at a time, the filtering runs in parallel.
std::mutex io_mutex;

// GEGL reports load and save trouble as log messages; keep the first one of
// an operation for the error message instead of printing it.
thread_local std::string last_gegl_message;

void keep_message(const gchar *, GLogLevelFlags level, const gchar *message,
                  gpointer) {
  const int serious = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL |
                      G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE;
  if ((level & serious) && last_gegl_message.empty() && message)
    last_gegl_message = message;
}

std::string lower_extension(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string ext = path.substr(dot + 1);
  for (char &c : ext)
    c = char(std::tolower((unsigned char)c));
  return ext;
}

// GEGL's PPM saver writes every image as RGB: PGM and PPM files are written
// here, grey as P5 and colour as P6, so the layout is kept.
const char *const kPnmWriter = "pnm";

const struct {
  const char *ext;
  const char *op;
} savers[] = {{"png", "gegl:png-save"},   {"jpg", "gegl:jpg-save"},
              {"jpeg", "gegl:jpg-save"},  {"tif", "gegl:tiff-save"},
              {"tiff", "gegl:tiff-save"}, {"webp", "gegl:webp-save"},
              {"exr", "gegl:exr-save"},   {"ppm", kPnmWriter},
              {"pgm", kPnmWriter},        {"pnm", kPnmWriter}};

bool has_property(const char *op, const char *name) {
  return gegl_operation_find_property(op, name) != nullptr;
}

std::string type_name(const Babl *format) {
  return babl_get_name(babl_format_get_type(format, 0));
}

} // namespace

std::mutex &stderr_mutex() {
  static std::mutex m;
  return m;
}

namespace {

// Standard error goes to /dev/null while the object lives.
class QuietStderr {
public:
  QuietStderr() : lock_(stderr_mutex()) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }

private:
  std::lock_guard<std::mutex> lock_;
  int saved_ = -1;
};

} // namespace

LoadedImage::~LoadedImage() {
  if (metadata)
    g_object_unref(metadata);
}

void image_io_init() {
  gegl_init(nullptr, nullptr);
  for (const char *domain :
       {"GEGL", "GEGL-load.c", "GEGL-png-load.c", "babl", "GLib-GObject",
        "GLib", "GEGL-gegl-tile-backend-file-async.c"})
    g_log_set_handler(domain,
                      GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                     G_LOG_FLAG_RECURSION),
                      keep_message, nullptr);
  g_log_set_default_handler(keep_message, nullptr);
}

void image_io_exit() { gegl_exit(); }

static bool available(const char *op) {
  return op == kPnmWriter || gegl_has_operation(op);
}

std::string saver_for(const std::string &path) {
  const std::string ext = lower_extension(path);
  for (const auto &s : savers)
    if (ext == s.ext && available(s.op))
      return s.op;
  return "";
}

std::string known_extensions() {
  std::string list;
  for (const auto &s : savers)
    if (available(s.op))
      list += std::string(list.empty() ? "" : ", ") + "." + s.ext;
  return list;
}

// Binary PGM (grey) or PPM (colour), alpha dropped: 8-bit files at maxval
// 255, deeper ones at 65535 (big-endian words, the perceptual values
// rounded).
static bool write_pnm(const std::string &path, const LoadedImage &image) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const int colours = image.channels >= 3 ? 3 : 1;
  std::fprintf(f, "P%d\n%d %d\n%d\n", colours == 3 ? 6 : 5, image.width,
               image.height, image.eight_bit ? 255 : 65535);
  const std::size_t pixels = std::size_t(image.width) * image.height;
  std::vector<unsigned char> row;
  bool ok = true;
  for (std::size_t p = 0; p < pixels && ok; p += std::size_t(image.width)) {
    row.clear();
    for (std::size_t q = p; q < p + std::size_t(image.width); ++q)
      for (int c = 0; c < colours; ++c) {
        const std::size_t i = q * std::size_t(image.channels) + std::size_t(c);
        if (image.eight_bit) {
          row.push_back(image.bytes[i]);
        } else {
          const float v = std::min(1.0f, std::max(0.0f, image.floats[i]));
          const long w = std::lround(double(v) * 65535.0);
          row.push_back((unsigned char)(w >> 8));
          row.push_back((unsigned char)(w & 0xff));
        }
      }
    ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return (std::fclose(f) == 0) && ok;
}

void load_image(const std::string &path, LoadedImage &image) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    throw std::runtime_error(path + ": no such file");
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error(path + ": not a regular file");
  if (access(path.c_str(), R_OK) != 0)
    throw std::runtime_error(path + ": not readable (permission denied)");

  std::lock_guard<std::mutex> lock(io_mutex);
  last_gegl_message.clear();
  GeglBuffer *buffer = nullptr;
  image.metadata = gegl_metadata_hash_new();
  GeglNode *graph = gegl_node_new();
  GeglNode *load = gegl_node_new_child(graph, "operation", "gegl:load", "path",
                                       path.c_str(), nullptr);
  if (has_property("gegl:load", "metadata"))
    gegl_node_set(load, "metadata", image.metadata, nullptr);
  GeglNode *sink = gegl_node_new_child(graph, "operation", "gegl:buffer-sink",
                                       "buffer", &buffer, nullptr);
  gegl_node_link(load, sink);
  gegl_node_process(sink);
  g_object_unref(graph);

  const GeglRectangle *extent =
      buffer ? gegl_buffer_get_extent(buffer) : nullptr;
  if (!extent || extent->width <= 0 || extent->height <= 0) {
    if (buffer)
      g_object_unref(buffer);
    throw std::runtime_error(
        path + ": not an image GEGL can read" +
        (last_gegl_message.empty() ? "" : " (" + last_gegl_message + ")"));
  }

  const Babl *format = gegl_buffer_get_format(buffer);
  const std::string model = babl_get_name(babl_format_get_model(format));
  const bool alpha = babl_format_has_alpha(format);
  const bool grey = !model.empty() && model[0] == 'Y';
  const bool rgb =
      model.rfind("RGB", 0) == 0 || model.rfind("R'G'B'", 0) == 0 ||
      model.rfind("R~G~B~", 0) == 0 || model.rfind("RaGaBa", 0) == 0 ||
      model.rfind("R'aG'aB'a", 0) == 0;
  if (!grey && !rgb) {
    g_object_unref(buffer);
    throw std::runtime_error(path + ": colour model " + model +
                             " is not supported; grey, grey with alpha, RGB "
                             "and RGBA images are");
  }
  image.width = extent->width;
  image.height = extent->height;
  image.channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
  image.eight_bit = type_name(format) == "u8";
  image.file_format = format;
  const std::string work = std::string(grey ? "Y'" : "R'G'B'") +
                           (alpha ? "A" : "") +
                           (image.eight_bit ? " u8" : " float");
  image.work_format = babl_format_with_space(work.c_str(), format);

  const std::size_t n =
      std::size_t(image.width) * image.height * image.channels;
  void *data;
  if (image.eight_bit) {
    image.bytes.resize(n);
    data = image.bytes.data();
  } else {
    image.floats.resize(n);
    data = image.floats.data();
  }
  gegl_buffer_get(buffer, extent, 1.0, image.work_format, data,
                  GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
}

// Writes the image with a GEGL save operation; false when no file came out.
static bool write_with_gegl(const std::string &op, const std::string &file,
                            const LoadedImage &image) {
  std::lock_guard<std::mutex> lock(io_mutex);
  last_gegl_message.clear();
  const GeglRectangle extent = {0, 0, image.width, image.height};
  // The file's own format (and so its colour space) goes to the saver.
  GeglBuffer *buffer = gegl_buffer_new(&extent, image.file_format);
  gegl_buffer_set(buffer, &extent, 0, image.work_format,
                  image.eight_bit ? (const void *)image.bytes.data()
                                  : (const void *)image.floats.data(),
                  GEGL_AUTO_ROWSTRIDE);

  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(
      graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
  GeglNode *save = gegl_node_new_child(graph, "operation", op.c_str(), "path",
                                       file.c_str(), nullptr);
  const std::string type = type_name(image.file_format);
  const bool is_float = type == "float" || type == "half" || type == "double";
  if (has_property(op.c_str(), "bitdepth")) {
    int depth = image.eight_bit ? 8 : 16;
    if (op == "gegl:tiff-save" && (is_float || type == "u32"))
      depth = 32;
    gegl_node_set(save, "bitdepth", depth, nullptr);
  }
  if (has_property(op.c_str(), "fp"))
    gegl_node_set(save, "fp", is_float ? TRUE : FALSE, nullptr);
  if (image.metadata && has_property(op.c_str(), "metadata"))
    gegl_node_set(save, "metadata", image.metadata, nullptr);
  gegl_node_link(source, save);
  {
    QuietStderr quiet;
    gegl_node_process(save);
  }
  g_object_unref(graph);
  g_object_unref(buffer);

  struct stat st;
  return stat(file.c_str(), &st) == 0 && st.st_size > 0;
}

void save_image(const std::string &path, const LoadedImage &image) {
  const std::string op = saver_for(path);
  if (op.empty())
    throw std::runtime_error(path + ": unknown extension; use one of " +
                             known_extensions());

  static std::atomic<int> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string tmp = dir + "." + base + ".partial-" +
                          std::to_string(getpid()) + "-" +
                          std::to_string(counter++);

  last_gegl_message.clear();
  const bool written = op == kPnmWriter ? write_pnm(tmp, image)
                                        : write_with_gegl(op, tmp, image);
  if (!written) {
    std::remove(tmp.c_str());
    throw std::runtime_error(
        path + ": could not be written" +
        (last_gegl_message.empty() ? "" : " (" + last_gegl_message + ")"));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error(path + ": could not replace the file with the "
                                    "finished one");
  }
}
