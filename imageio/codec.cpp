// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/codec.hpp"
#include "imageio/image_io.hpp"
#include "imageio/vips_open.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace imageio_detail {

std::mutex io_mutex;

namespace {

// Codec warnings of the current operation, line by line: they decide
// whether a decoded image is whole (decoder_warnings.hpp) and explain a
// failure in its error line; they are never printed otherwise. The codecs
// may warn from their own threads.
std::mutex warning_mutex;
std::vector<std::string> warnings;

void keep_warning(const gchar *, GLogLevelFlags level, const gchar *message,
                  gpointer) {
  if (!(level &
        (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) ||
      !message)
    return;
  std::lock_guard<std::mutex> lock(warning_mutex);
  for (const char *p = message; *p;) {
    const char *end = std::strchr(p, '\n');
    const std::size_t n = end ? std::size_t(end - p) : std::strlen(p);
    if (n > 0 && warnings.size() < 1000)
      warnings.emplace_back(p, n);
    p += n + (end ? 1 : 0);
  }
}

} // namespace

void forget_warnings() {
  std::lock_guard<std::mutex> lock(warning_mutex);
  warnings.clear();
}

std::vector<std::string> take_warnings() {
  std::lock_guard<std::mutex> lock(warning_mutex);
  std::vector<std::string> w;
  w.swap(warnings);
  return w;
}

// The first line of vips' error buffer (or the first warning), then cleared.
std::string codec_reason() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  {
    std::lock_guard<std::mutex> lock(warning_mutex);
    if (text.empty() && !warnings.empty())
      text = warnings.front();
    warnings.clear();
  }
  // One line: the library's first, with the system's reason when it gave
  // one ("unix error: File too large").
  std::string reason;
  const std::size_t unix_error = text.find("unix error: ");
  if (unix_error != std::string::npos) {
    reason = text.substr(unix_error + 12);
    reason.resize(std::min(reason.size(), reason.find('\n')));
  }
  text.resize(std::min(text.size(), text.find('\n')));
  if (!reason.empty())
    text += ": " + reason;
  return text.empty() ? "unknown codec error" : text;
}

bool is_copied_metadata(const char *name) {
  static const char *const names[] = {"icc-profile-data", "exif-data",
                                      "xmp-data", "iptc-data",
                                      "resolution-unit"};
  for (const char *n : names)
    if (std::strcmp(name, n) == 0)
      return true;
  return std::strncmp(name, "png-comment-", 12) == 0;
}

void *copy_metadata(VipsImage *from, const char *name, GValue *value,
                    void *to) {
  (void)from;
  if (is_copied_metadata(name))
    vips_image_set(static_cast<VipsImage *>(to), name, value);
  return nullptr;
}

// The file opened for one sequential read that fails at the given level of
// codec trouble; throws, naming the file and the reason, when it cannot be
// opened.
VipsImage *open_with_vips(const std::string &path, VipsFailOn fail_on) {
  VipsImage *im = vips_open(path, fail_on);
  if (!im)
    throw std::runtime_error(path + ": cannot be read (" + codec_reason() +
                             ")");
  return im;
}

} // namespace imageio_detail

using namespace imageio_detail;

void image_io_init(const char *argv0) {
  // Every loader and saver used here is built into libvips. Its optional
  // modules (PDF, HEIF, JPEG XL, ImageMagick, OpenSlide) bring about a
  // hundred further libraries and a third of the start-up time; they are
  // found under VIPSHOME, which is pointed at a prefix without them.
  g_setenv("VIPSHOME", "/nonexistent/shock-filter", FALSE);
  if (VIPS_INIT(argv0) != 0)
    throw std::runtime_error("the image library could not start");
  // Nothing is used twice: no cache, and one pipeline thread per file, since
  // the filter already has the cores.
  vips_cache_set_max(0);
  vips_concurrency_set(1);
  g_log_set_default_handler(keep_warning, nullptr);
  g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK), keep_warning,
                    nullptr);
}

void image_io_exit() { vips_shutdown(); }

std::unique_lock<std::mutex> lock_image_io() {
  return std::unique_lock<std::mutex>(io_mutex);
}
