// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/image_io.hpp"
#include "cli/decoder_warnings.hpp"
#include "cli/exr_io.hpp"
#include "cli/jpeg_check.hpp"
#include "cli/pnm_check.hpp"
#include "cli/safe_file.hpp"
#include "cli/size_claim.hpp"
#include "cli/tiff_check.hpp"
#include "cli/vips_open.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace {

// vips keeps one error buffer for the whole process: files are decoded and
// encoded one at a time so that each message belongs to its file; the
// filtering runs in parallel.
std::mutex io_mutex;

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

enum class Writer { none, png, jpeg, tiff, webp, exr, pnm };

const struct {
  const char *ext;
  Writer writer;
} writers[] = {{"png", Writer::png},   {"jpg", Writer::jpeg},
               {"jpeg", Writer::jpeg}, {"tif", Writer::tiff},
               {"tiff", Writer::tiff}, {"webp", Writer::webp},
               {"exr", Writer::exr},   {"ppm", Writer::pnm},
               {"pgm", Writer::pnm},   {"pnm", Writer::pnm}};

Writer writer_for(const std::string &path) {
  const std::string ext = lower_extension(path);
  for (const auto &w : writers)
    if (ext == w.ext)
      return w.writer;
  return Writer::none;
}

// The readers allowed besides OpenEXR: vips picks one from the file's first
// bytes; its other loaders (PDF, SVG, ImageMagick...) are not for this tool.
const char *const kLoaders[] = {
    "VipsForeignLoadPngSource",  "VipsForeignLoadJpegSource",
    "VipsForeignLoadTiffSource", "VipsForeignLoadWebpSource",
    "VipsForeignLoadPpmSource",  "VipsForeignLoadNsgifSource"};

// The sRGB transfer curve, extended to values outside [0, 1] by symmetry
// and by its own formula: float files hold linear light and are filtered on
// the perceptual values, as the 8- and 16-bit files are.
float to_perceptual(float v) {
  const double a = std::fabs(double(v));
  const double p =
      a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1.0 / 2.4) - 0.055;
  return float(v < 0 ? -p : p);
}

float to_linear(float v) {
  const double a = std::fabs(double(v));
  const double l =
      a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
  return float(v < 0 ? -l : l);
}

bool is_float(SampleDepth d) {
  return d == SampleDepth::f16 || d == SampleDepth::f32;
}

// Applies f to every colour sample (alpha is stored linearly already).
template <typename F> void map_colour(FloatImage &image, F f) {
  const int nc = image.nchannels;
  const int colours = nc == 2 || nc == 4 ? nc - 1 : nc;
  float *s = image.data.get();
  const std::size_t pixels = std::size_t(image.width) * image.height;
  for (std::size_t p = 0; p < pixels; ++p)
    for (int k = 0; k < colours; ++k)
      s[p * nc + k] = f(s[p * nc + k]);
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

// The decoded samples were written by a libvips worker thread, which hands
// them over through GLib in a way ThreadSanitizer cannot see: it would take
// every later read for a race. Under it alone, the samples are copied with
// its checks off into memory whose history it knows.
void *adopt_decoded(void *mem, std::size_t size) {
#if defined(__SANITIZE_THREAD__)
  void *copy = g_malloc(size);
  __tsan_ignore_thread_begin();
  std::memcpy(copy, mem, size);
  __tsan_ignore_thread_end();
  g_free(mem);
  return copy;
#else
  (void)size;
  return mem;
#endif
}

// A sample as the output's integer depth: bytes of the 8-bit path pass
// unchanged, floats are clamped and rounded.
template <typename T>
std::vector<T> integer_samples(const LoadedImage &image, int colours,
                               double max) {
  const ImageHeader &h = image.header;
  const std::size_t pixels = std::size_t(h.width) * h.height;
  std::vector<T> out(pixels * std::size_t(colours));
  for (std::size_t p = 0; p < pixels; ++p)
    for (int k = 0; k < colours; ++k) {
      const std::size_t i = p * std::size_t(h.channels) + std::size_t(k);
      if (image.bytes) {
        out[p * colours + k] = T(image.bytes.get()[i]);
      } else {
        const double v =
            std::min(1.0, std::max(0.0, double(image.floats->data.get()[i])));
        out[p * colours + k] = T(std::lround(v * max));
      }
    }
  return out;
}

// Binary PGM (grey) or PPM (colour), alpha dropped: 8-bit files at maxval
// 255, deeper ones at 65535 in big-endian words.
std::string pnm_header(const ImageHeader &h) {
  const int colours = h.channels >= 3 ? 3 : 1;
  const bool eight = h.depth == SampleDepth::u8;
  return "P" + std::to_string(colours == 3 ? 6 : 5) + "\n" +
         std::to_string(h.width) + " " + std::to_string(h.height) + "\n" +
         (eight ? "255" : "65535") + "\n";
}

void write_pnm(int fd, const LoadedImage &image) {
  const ImageHeader &h = image.header;
  const int colours = h.channels >= 3 ? 3 : 1;
  const bool eight = h.depth == SampleDepth::u8;
  const std::string header = pnm_header(h);
  write_all(fd, header.data(), header.size());
  if (eight) {
    const auto s = integer_samples<unsigned char>(image, colours, 255);
    write_all(fd, s.data(), s.size());
  } else {
    const auto s = integer_samples<unsigned short>(image, colours, 65535);
    std::vector<unsigned char> be(s.size() * 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
      be[2 * i] = (unsigned char)(s[i] >> 8);
      be[2 * i + 1] = (unsigned char)(s[i] & 0xff);
    }
    write_all(fd, be.data(), be.size());
  }
}

void write_openexr(int fd, const std::string &path, const LoadedImage &image) {
  const ImageHeader &h = image.header;
  FloatImage linear(h.width, h.height, h.channels);
  float *s = linear.data.get();
  for (std::size_t i = 0; i < linear.size(); ++i)
    s[i] = image.bytes ? float(image.bytes.get()[i]) / 255.0f
                       : image.floats->data.get()[i];
  map_colour(linear, to_linear);
  write_exr(fd, path, h.width, h.height, h.channels,
            h.depth == SampleDepth::f16, s, h.placement);
}

// An image of vips over samples of ours, with the file's profile and
// metadata attached.
struct VipsOutput {
  std::vector<unsigned char> u8;
  std::vector<unsigned short> u16;
  std::vector<float> f32;
  VipsImage *image = nullptr;
  ~VipsOutput() {
    if (image)
      g_object_unref(image);
  }
};

OutputSamples output_samples_for(const ImageHeader &h, Writer writer) {
  if (h.depth == SampleDepth::u8 || writer == Writer::jpeg ||
      writer == Writer::webp)
    return OutputSamples::u8;
  if (is_float(h.depth) && writer == Writer::tiff)
    return OutputSamples::f32;
  return OutputSamples::u16;
}

// Classic TIFF ends at 4 GiB of offsets; larger outputs are BigTIFF, decided
// from the raw samples so that whole and streamed runs agree.
bool needs_bigtiff(const ImageHeader &h, OutputSamples samples) {
  const long double raw = (long double)h.width * h.height * h.channels *
                          (samples == OutputSamples::u8    ? 1
                           : samples == OutputSamples::u16 ? 2
                                                           : 4);
  return raw > 4.0e9L;
}

// The samples' image given the interpretation, resolution, profile and
// metadata the output carries.
void describe_output(VipsImage *samples, const ImageHeader &h,
                     OutputSamples kind, VipsImage *metadata, VipsImage **out) {
  const bool grey = h.channels <= 2;
  const VipsInterpretation interp =
      kind == OutputSamples::u16
          ? (grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16)
          : (grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  double xres = 1, yres = 1;
  if (metadata) {
    xres = metadata->Xres;
    yres = metadata->Yres;
  }
  if (vips_copy(samples, out, "interpretation", interp, "xres", xres, "yres",
                yres, nullptr) != 0)
    throw std::runtime_error(codec_reason());
  if (metadata)
    vips_image_map(metadata, copy_metadata, *out);
}

void make_vips_output(const LoadedImage &image, Writer writer,
                      VipsOutput &out) {
  const ImageHeader &h = image.header;
  const std::size_t n = std::size_t(h.width) * h.height * h.channels;
  VipsImage *mem = nullptr;
  const OutputSamples kind = output_samples_for(h, writer);
  if (kind == OutputSamples::u8) {
    // The filtered bytes are written as they stand, without a copy.
    const unsigned char *bytes = image.bytes.get();
    if (!bytes) {
      out.u8 = integer_samples<unsigned char>(image, h.channels, 255);
      bytes = out.u8.data();
    }
    mem = vips_image_new_from_memory(bytes, n, h.width, h.height, h.channels,
                                     VIPS_FORMAT_UCHAR);
  } else if (kind == OutputSamples::f32) {
    FloatImage linear = image.floats->copy();
    map_colour(linear, to_linear);
    out.f32.assign(linear.data.get(), linear.data.get() + n);
    mem = vips_image_new_from_memory(out.f32.data(), n * sizeof(float), h.width,
                                     h.height, h.channels, VIPS_FORMAT_FLOAT);
  } else {
    out.u16 = integer_samples<unsigned short>(image, h.channels, 65535);
    mem = vips_image_new_from_memory(out.u16.data(), n * 2, h.width, h.height,
                                     h.channels, VIPS_FORMAT_USHORT);
  }
  if (!mem)
    throw std::runtime_error(codec_reason());
  try {
    describe_output(mem, h, kind, image.metadata, &out.image);
  } catch (...) {
    g_object_unref(mem);
    throw;
  }
  g_object_unref(mem);
}

void save_with_vips(int fd, Writer writer, VipsImage *image, bool bigtiff) {
  VipsTarget *target = vips_target_new_to_descriptor(fd);
  if (!target)
    throw std::runtime_error(codec_reason());
  int failed = 0;
  switch (writer) {
  case Writer::png:
    // The "up" row filter at the fastest deflate level: on photographs and
    // on the filter's flat regions alike it gives files about a third
    // smaller than unfiltered rows at the default level, in two thirds of
    // the time (slower levels gain a few percent for twice the time or
    // more).
    failed =
        vips_pngsave_target(image, target, "filter", VIPS_FOREIGN_PNG_FILTER_UP,
                            "compression", 1, nullptr);
    break;
  case Writer::jpeg:
    failed = vips_jpegsave_target(image, target, "Q", 90, nullptr);
    break;
  case Writer::tiff:
    failed = vips_tiffsave_target(image, target, "bigtiff", bigtiff, nullptr);
    break;
  case Writer::webp:
    failed = vips_webpsave_target(image, target, "Q", 90, nullptr);
    break;
  default:
    failed = 1;
  }
  if (!failed)
    failed = vips_target_end(target);
  g_object_unref(target);
  if (failed)
    throw std::runtime_error(codec_reason());
}

void write_with_vips(int fd, Writer writer, const LoadedImage &image) {
  VipsOutput out;
  make_vips_output(image, writer, out);
  save_with_vips(
      fd, writer, out.image,
      needs_bigtiff(image.header, output_samples_for(image.header, writer)));
}

// The filter spreads a NaN or an infinity over its neighbourhood, so a float
// file holding any is refused before filtering, saying how many there are.
void refuse_non_finite(const std::string &path, const FloatImage &image) {
  std::size_t nan = 0, inf = 0;
  const float *s = image.data.get();
  for (std::size_t i = 0; i < image.size(); ++i) {
    nan += std::isnan(s[i]);
    inf += std::isinf(s[i]);
  }
  if (nan + inf == 0)
    return;
  throw std::runtime_error(
      path + ": samples that are NaN or infinite: " +
      std::to_string(nan + inf) + " of " + std::to_string(image.size()) + " (" +
      std::to_string(nan) + " NaN, " + std::to_string(inf) +
      " infinite); only finite samples can be filtered");
}

} // namespace

LoadedImage::~LoadedImage() {
  if (metadata)
    g_object_unref(metadata);
}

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

bool can_write(const std::string &path) {
  return writer_for(path) != Writer::none;
}

std::string known_extensions() {
  std::string list;
  for (const auto &w : writers)
    list += std::string(list.empty() ? "" : ", ") + "." + w.ext;
  return list;
}

ImageHeader read_header(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    throw std::runtime_error(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error(path + ": not a regular file");
  if (access(path.c_str(), R_OK) != 0)
    throw std::runtime_error(path + ": not readable (permission denied)");

  ImageHeader h;
  if (is_exr_file(path)) {
    ExrHeader e;
    try {
      e = read_exr_header(path);
    } catch (const std::exception &ex) {
      throw std::runtime_error(path + ": not a readable OpenEXR file (" +
                               ex.what() + ")");
    }
    h.width = e.width;
    h.height = e.height;
    h.channels = e.channels;
    h.depth = e.half ? SampleDepth::f16 : SampleDepth::f32;
    h.pages = e.parts;
    h.exr = true;
    h.placement = e.placement;
    return h;
  }

  std::lock_guard<std::mutex> lock(io_mutex);
  vips_error_clear();
  forget_warnings();
  const char *loader = vips_loader_for(path);
  const bool allowed =
      loader && std::find_if(std::begin(kLoaders), std::end(kLoaders),
                             [&](const char *l) {
                               return std::strcmp(l, loader) == 0;
                             }) != std::end(kLoaders);
  vips_error_clear();
  forget_warnings();
  if (!allowed)
    throw std::runtime_error(path + ": not an image in a format this tool "
                                    "reads (PNG, JPEG, TIFF, WebP, OpenEXR, "
                                    "PPM/PGM/PFM, GIF)");
  const bool tiff = std::strcmp(loader, "VipsForeignLoadTiffSource") == 0;
  if (std::strcmp(loader, "VipsForeignLoadPpmSource") == 0 || tiff) {
    try {
      if (tiff)
        check_tiff_blocks(path);
      else
        check_pnm(path);
    } catch (const std::exception &e) {
      throw std::runtime_error(path + ": cannot be read (" + e.what() + ")");
    }
  }
  h.jpeg = std::strcmp(loader, "VipsForeignLoadJpegSource") == 0;
  h.png = std::strcmp(loader, "VipsForeignLoadPngSource") == 0;
  // Tolerant here: the header alone decides nothing about the data.
  VipsImage *im = open_with_vips(path, VIPS_FAIL_ON_ERROR);
  forget_warnings();
  h.width = im->Xsize;
  h.height = im->Ysize;
  h.channels = im->Bands;
  h.pages = std::max(1, vips_image_get_n_pages(im));
  const VipsBandFormat format = im->BandFmt;
  const VipsInterpretation interp = im->Type;
  const VipsCoding coding = im->Coding;
  g_object_unref(im);
  if (coding != VIPS_CODING_NONE || interp == VIPS_INTERPRETATION_CMYK ||
      interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_LABS ||
      interp == VIPS_INTERPRETATION_XYZ || h.channels < 1 || h.channels > 4)
    throw std::runtime_error(path + ": this colour model is not supported; "
                                    "grey, grey with alpha, RGB and RGBA "
                                    "images are");
  switch (format) {
  case VIPS_FORMAT_UCHAR:
    h.depth = SampleDepth::u8;
    break;
  case VIPS_FORMAT_USHORT:
    h.depth = SampleDepth::u16;
    break;
  case VIPS_FORMAT_FLOAT:
    h.depth = SampleDepth::f32;
    break;
  default:
    throw std::runtime_error(path + ": this sample format is not supported; "
                                    "8- and 16-bit integer and 32-bit float "
                                    "samples are");
  }
  return h;
}

std::size_t working_memory(const ImageHeader &h) {
  // The decoded samples, the float working image (the filter updates it in
  // place) and the samples converted for the writer; the filter's working
  // rows are small beside these. Saturates instead of wrapping.
  const long double samples =
      (long double)h.width * h.height * (long double)h.channels;
  const int stored = h.depth == SampleDepth::u8    ? 1
                     : h.depth == SampleDepth::u16 ? 2
                                                   : 4;
  const long double bytes = samples * (2 * stored + sizeof(float));
  return bytes >= (long double)SIZE_MAX ? SIZE_MAX : std::size_t(bytes);
}

void load_image(const std::string &path, const ImageHeader &h,
                LoadedImage &image) {
  image.header = h;
  if (h.exr) {
    image.floats.reset(new FloatImage(h.width, h.height, h.channels));
    ExrHeader e;
    e.width = h.width;
    e.height = h.height;
    e.channels = h.channels;
    try {
      read_exr(path, e, image.floats->data.get());
    } catch (const std::exception &e) {
      throw std::runtime_error(path + ": cannot be read (" + e.what() + ")");
    }
    refuse_non_finite(path, *image.floats);
    map_colour(*image.floats, to_perceptual);
    return;
  }

  if (h.jpeg || h.png) {
    try {
      check_size_claim(path, h.jpeg ? ClaimFormat::jpeg : ClaimFormat::png,
                       h.width, h.height);
    } catch (const std::exception &e) {
      throw std::runtime_error(path + ": cannot be read (" + e.what() + ")");
    }
  }
  std::lock_guard<std::mutex> lock(io_mutex);
  // JPEG: libjpeg's first warning stops the read at once, so that a short
  // file claiming a large image is not decoded to its end. When that
  // warning leaves the image whole, the file is read again letting it pass;
  // its other warnings are then judged at the end.
  VipsFailOn fail_on = h.jpeg ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_TRUNCATED;
  int padding = 0;
  if (h.jpeg) {
    try {
      padding = harmless_header_padding(path);
    } catch (const std::exception &e) {
      throw std::runtime_error(path + ": cannot be read (" + e.what() + ")");
    }
  }
  void *mem = nullptr;
  std::size_t size = 0;
  for (;;) {
    vips_error_clear();
    forget_warnings();
    VipsImage *im = vips_open(path, fail_on);
    if (im) {
      // The header of the file as first seen must still hold.
      if (im->Xsize != h.width || im->Ysize != h.height ||
          im->Bands != h.channels) {
        g_object_unref(im);
        throw std::runtime_error(path + ": changed while it was being read");
      }
      mem = vips_image_write_to_memory(im, &size);
      if (mem) {
        image.metadata = vips_image_new();
        image.metadata->Xres = im->Xres;
        image.metadata->Yres = im->Yres;
        vips_image_map(im, copy_metadata, image.metadata);
      }
      g_object_unref(im);
    }
    if (mem)
      break;
    const std::string reason = codec_reason();
    if (fail_on != VIPS_FAIL_ON_WARNING || !harmless_warning(reason, padding))
      throw std::runtime_error(path + ": cannot be read (" + reason + ")");
    fail_on = VIPS_FAIL_ON_ERROR;
  }
  const std::string damage = damage_in(take_warnings(), padding);
  if (!damage.empty()) {
    g_free(mem);
    throw std::runtime_error(path + ": cannot be read (" + damage + ")");
  }
  mem = adopt_decoded(mem, size);
  const std::size_t n = std::size_t(h.width) * h.height * h.channels;
  if (h.depth == SampleDepth::u8) {
    image.bytes =
        decltype(image.bytes)(static_cast<unsigned char *>(mem), g_free);
    return;
  }
  try {
    image.floats.reset(new FloatImage(h.width, h.height, h.channels));
  } catch (...) {
    g_free(mem);
    throw;
  }
  float *f = image.floats->data.get();
  if (h.depth == SampleDepth::u16) {
    const unsigned short *w = static_cast<const unsigned short *>(mem);
    for (std::size_t i = 0; i < n; ++i)
      f[i] = float(w[i] / 65535.0);
  } else {
    std::memcpy(f, mem, n * sizeof(float));
  }
  g_free(mem);
  if (is_float(h.depth)) {
    refuse_non_finite(path, *image.floats);
    map_colour(*image.floats, to_perceptual);
  }
}

void save_image(const std::string &path, const LoadedImage &image) {
  const Writer writer = writer_for(path);
  if (writer == Writer::none)
    throw std::runtime_error(path + ": unknown extension; use one of " +
                             known_extensions());
  SafeFile file(path);
  try {
    if (writer == Writer::pnm) {
      write_pnm(file.fd(), image);
    } else if (writer == Writer::exr) {
      write_openexr(file.fd(), path, image);
    } else {
      std::lock_guard<std::mutex> lock(io_mutex);
      vips_error_clear();
      forget_warnings();
      write_with_vips(file.fd(), writer, image);
    }
  } catch (const std::exception &e) {
    throw std::runtime_error(path + ": could not be written (" + e.what() +
                             "); the file is left as it was");
  }
  file.commit();
}

// Streamed reading and writing.

std::unique_lock<std::mutex> lock_image_io() {
  return std::unique_lock<std::mutex>(io_mutex);
}

OutputSamples output_samples(const ImageHeader &header,
                             const std::string &path) {
  return output_samples_for(header, writer_for(path));
}

bool can_stream(const std::string &path) {
  // libwebp and the OpenEXR writer take the whole image at once.
  const Writer w = writer_for(path);
  return w != Writer::none && w != Writer::exr && w != Writer::webp;
}

std::size_t stored_sample_size(const ImageHeader &h) {
  return h.depth == SampleDepth::u8 ? 1 : h.depth == SampleDepth::u16 ? 2 : 4;
}

std::size_t filter_sample_size(const ImageHeader &h) {
  return h.depth == SampleDepth::u8 ? 1 : sizeof(float);
}

InputRows::InputRows(const std::string &path, const ImageHeader &header)
    : path_(path), header_(header) {
  if (header.exr)
    throw std::runtime_error(path + ": OpenEXR files are read whole; this "
                                    "one does not fit the memory limit");
  if (header.jpeg || header.png) {
    try {
      check_size_claim(path, header.jpeg ? ClaimFormat::jpeg : ClaimFormat::png,
                       header.width, header.height);
    } catch (const std::exception &e) {
      throw std::runtime_error(path + ": cannot be read (" + e.what() + ")");
    }
  }
  if (header.jpeg) {
    try {
      padding_ = harmless_header_padding(path);
    } catch (const std::exception &e) {
      throw std::runtime_error(path + ": cannot be read (" + e.what() + ")");
    }
  }
  open();
}

InputRows::~InputRows() {
  close();
  if (metadata_)
    g_object_unref(metadata_);
}

void InputRows::close() {
  if (image_)
    g_object_unref(image_);
  image_ = nullptr;
}

void InputRows::open() {
  close();
  vips_error_clear();
  forget_warnings();
  // libjpeg's warnings do not stop a streamed read: they are judged by
  // finish() before the output is kept.
  image_ = open_with_vips(path_, header_.jpeg ? VIPS_FAIL_ON_ERROR
                                              : VIPS_FAIL_ON_TRUNCATED);
  if (image_->Xsize != header_.width || image_->Ysize != header_.height ||
      image_->Bands != header_.channels ||
      vips_format_sizeof(image_->BandFmt) != stored_sample_size(header_))
    throw std::runtime_error(path_ + ": changed while it was being read");
  if (!metadata_) {
    metadata_ = vips_image_new();
    metadata_->Xres = image_->Xres;
    metadata_->Yres = image_->Yres;
    vips_image_map(image_, copy_metadata, metadata_);
  }
  next_ = 0;
}

void InputRows::read(int y, int count, void *stored) {
  if (y < next_)
    open();
  const std::size_t row = std::size_t(header_.width) * header_.channels *
                          stored_sample_size(header_);
  unsigned char *dest = static_cast<unsigned char *>(stored);
  // A region belongs to the thread that first uses it, and the output's
  // pipeline may ask from a thread of its own: one region per call.
  VipsRegion *region = vips_region_new(image_);
  // A few rows at a time: the library's buffer stays small.
  for (int done = 0; done < count;) {
    const int n = std::min(count - done, 16);
    VipsRect r = {0, y + done, header_.width, n};
    if (vips_region_prepare(region, &r) != 0) {
      g_object_unref(region);
      throw std::runtime_error(path_ + ": cannot be read (" + codec_reason() +
                               ")");
    }
    for (int i = 0; i < n; ++i)
      std::memcpy(dest + std::size_t(done + i) * row,
                  VIPS_REGION_ADDR(region, 0, y + done + i), row);
    done += n;
  }
  g_object_unref(region);
  next_ = y + count;
}

void InputRows::finish() {
  const std::string damage = damage_in(take_warnings(), padding_);
  if (!damage.empty())
    throw std::runtime_error(path_ + ": cannot be read (" + damage + ")");
}

void stored_to_filter(const ImageHeader &h, const std::string &path,
                      const void *stored, std::size_t pixels, void *filter,
                      int first_row, int rows) {
  const std::size_t n = pixels * std::size_t(h.channels);
  if (h.depth == SampleDepth::u8) {
    std::memcpy(filter, stored, n);
    return;
  }
  float *f = static_cast<float *>(filter);
  if (h.depth == SampleDepth::u16) {
    const unsigned short *w = static_cast<const unsigned short *>(stored);
    for (std::size_t i = 0; i < n; ++i)
      f[i] = float(w[i] / 65535.0);
    return;
  }
  std::memcpy(f, stored, n * sizeof(float));
  std::size_t nan = 0, inf = 0;
  for (std::size_t i = 0; i < n; ++i) {
    nan += std::isnan(f[i]);
    inf += std::isinf(f[i]);
  }
  if (nan + inf > 0)
    throw std::runtime_error(
        path + ": samples that are NaN or infinite in " +
        (rows == 1 ? "row " + std::to_string(first_row)
                   : "rows " + std::to_string(first_row) + " to " +
                         std::to_string(first_row + rows - 1)) +
        ": " + std::to_string(nan + inf) + " (" + std::to_string(nan) +
        " NaN, " + std::to_string(inf) +
        " infinite); only finite samples can be filtered");
  const int nc = h.channels;
  const int colours = nc == 2 || nc == 4 ? nc - 1 : nc;
  for (std::size_t p = 0; p < pixels; ++p)
    for (int k = 0; k < colours; ++k)
      f[p * nc + k] = to_perceptual(f[p * nc + k]);
}

void filter_to_output(const ImageHeader &h, OutputSamples samples,
                      const void *filter, std::size_t pixels, void *out) {
  const std::size_t n = pixels * std::size_t(h.channels);
  if (h.depth == SampleDepth::u8) {
    std::memcpy(out, filter, n);
    return;
  }
  const float *f = static_cast<const float *>(filter);
  if (samples == OutputSamples::u8) {
    unsigned char *o = static_cast<unsigned char *>(out);
    for (std::size_t i = 0; i < n; ++i)
      o[i] = (unsigned char)std::lround(
          std::min(1.0, std::max(0.0, double(f[i]))) * 255);
  } else if (samples == OutputSamples::u16) {
    unsigned short *o = static_cast<unsigned short *>(out);
    for (std::size_t i = 0; i < n; ++i)
      o[i] = (unsigned short)std::lround(
          std::min(1.0, std::max(0.0, double(f[i]))) * 65535);
  } else {
    float *o = static_cast<float *>(out);
    const int nc = h.channels;
    const int colours = nc == 2 || nc == 4 ? nc - 1 : nc;
    for (std::size_t p = 0; p < pixels; ++p)
      for (int k = 0; k < nc; ++k)
        o[p * nc + k] = k < colours ? to_linear(f[p * nc + k]) : f[p * nc + k];
  }
}

namespace {

std::size_t output_sample_size(OutputSamples s) {
  return s == OutputSamples::u8 ? 1 : s == OutputSamples::u16 ? 2 : 4;
}

// What the image library's pipeline asks of a streamed output: the rows of
// its region from the source, converted. A failure keeps its message for
// the error line.
struct Stream {
  const ImageHeader *header;
  OutputSamples samples;
  RowSource *source;
  std::vector<unsigned char> filter;
  std::string error;
  std::mutex mutex;
};

int stream_rows(VipsRegion *out, void *, void *a, void *, gboolean *) {
  Stream &s = *static_cast<Stream *>(a);
  const VipsRect &r = out->valid;
  const ImageHeader &h = *s.header;
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    const std::size_t fs = filter_sample_size(h);
    const std::size_t row = std::size_t(h.width) * h.channels;
    s.filter.resize(row * r.height * fs);
    s.source->rows(r.top, r.height, s.filter.data());
    for (int y = 0; y < r.height; ++y)
      filter_to_output(
          h, s.samples,
          s.filter.data() + (y * row + std::size_t(r.left) * h.channels) * fs,
          std::size_t(r.width), VIPS_REGION_ADDR(out, r.left, r.top + y));
  } catch (const std::exception &e) {
    if (s.error.empty())
      s.error = e.what();
    vips_error("shock-filter", "%s", e.what());
    return -1;
  }
  return 0;
}

void write_pnm_streamed(int fd, const ImageHeader &h, Stream &stream) {
  const std::string header = pnm_header(h);
  write_all(fd, header.data(), header.size());
  const OutputSamples kind =
      h.depth == SampleDepth::u8 ? OutputSamples::u8 : OutputSamples::u16;
  const int colours = h.channels >= 3 ? 3 : 1;
  const std::size_t os = output_sample_size(kind);
  const std::size_t pixels = std::size_t(h.width);
  std::vector<unsigned char> filter(pixels * h.channels *
                                    filter_sample_size(h)),
      out(pixels * h.channels * os), packed(pixels * colours * os);
  for (int y = 0; y < h.height; ++y) {
    try {
      stream.source->rows(y, 1, filter.data());
    } catch (const std::exception &e) {
      stream.error = e.what();
      throw;
    }
    filter_to_output(h, kind, filter.data(), pixels, out.data());
    // Alpha dropped; words big-endian.
    for (std::size_t p = 0; p < pixels; ++p)
      for (int k = 0; k < colours; ++k)
        for (std::size_t b = 0; b < os; ++b)
          packed[(p * colours + k) * os + b] =
              out[(p * h.channels + k) * os + (os == 2 ? 1 - b : b)];
    write_all(fd, packed.data(), packed.size());
  }
}

} // namespace

void save_streamed(const std::string &path, const ImageHeader &h,
                   VipsImage *metadata, RowSource &source) {
  const Writer writer = writer_for(path);
  if (!can_stream(path))
    throw std::runtime_error(path + ": this format is written whole; use " +
                             "PNG, JPEG, TIFF or PPM/PGM for an image "
                             "that does not fit the memory limit");
  SafeFile file(path);
  Stream stream;
  stream.header = &h;
  stream.samples = output_samples_for(h, writer);
  stream.source = &source;
  try {
    if (writer == Writer::pnm) {
      write_pnm_streamed(file.fd(), h, stream);
    } else {
      // The input's decoder warnings so far are kept for InputRows::finish.
      vips_error_clear();
      const VipsBandFormat format =
          stream.samples == OutputSamples::u8    ? VIPS_FORMAT_UCHAR
          : stream.samples == OutputSamples::u16 ? VIPS_FORMAT_USHORT
                                                 : VIPS_FORMAT_FLOAT;
      VipsImage *rows = vips_image_new();
      vips_image_init_fields(rows, h.width, h.height, h.channels, format,
                             VIPS_CODING_NONE, VIPS_INTERPRETATION_MULTIBAND, 1,
                             1);
      VipsImage *out = nullptr;
      if (vips_image_pipelinev(rows, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) !=
              0 ||
          vips_image_generate(rows, nullptr, stream_rows, nullptr, &stream,
                              nullptr) != 0) {
        g_object_unref(rows);
        throw std::runtime_error(codec_reason());
      }
      try {
        describe_output(rows, h, stream.samples, metadata, &out);
      } catch (...) {
        g_object_unref(rows);
        throw;
      }
      g_object_unref(rows);
      try {
        save_with_vips(file.fd(), writer, out,
                       needs_bigtiff(h, stream.samples));
      } catch (...) {
        g_object_unref(out);
        throw;
      }
      g_object_unref(out);
    }
  } catch (const std::exception &e) {
    // The source's own failure (a damaged input) is the error, not the
    // write it stopped.
    if (!stream.error.empty())
      throw std::runtime_error(stream.error);
    throw std::runtime_error(path + ": could not be written (" + e.what() +
                             "); the file is left as it was");
  }
  file.commit();
}
