// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/codec.hpp"
#include "imageio/decoder_warnings.hpp"
#include "imageio/exr_io.hpp"
#include "imageio/image_io.hpp"
#include "imageio/jpeg_check.hpp"
#include "imageio/pnm_check.hpp"
#include "imageio/samples.hpp"
#include "imageio/size_claim.hpp"
#include "imageio/tiff_check.hpp"
#include "imageio/vips_open.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

using namespace imageio_detail;

namespace {

// The readers allowed besides OpenEXR: vips picks one from the file's first
// bytes; its other loaders (PDF, SVG, ImageMagick...) are not for this tool.
const char *const kLoaders[] = {
    "VipsForeignLoadPngSource",  "VipsForeignLoadJpegSource",
    "VipsForeignLoadTiffSource", "VipsForeignLoadWebpSource",
    "VipsForeignLoadPpmSource",  "VipsForeignLoadNsgifSource"};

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

} // namespace

LoadedImage::~LoadedImage() {
  if (metadata)
    g_object_unref(metadata);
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
        h.block_rows = check_tiff_blocks(path);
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
