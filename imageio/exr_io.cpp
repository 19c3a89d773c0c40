// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/exr_io.hpp"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <half.h>
#include <openexr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// The channel names of each layout, in the interleaved order.
const char *const kLayouts[5][4] = {
    {}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};

// Luminance with chroma: a colour image.
bool is_yc(const Imf::ChannelList &list) {
  return list.findChannel("Y") &&
         (list.findChannel("RY") || list.findChannel("BY"));
}

// The file's layout from its channel names: 0 when it holds none of ours.
int layout_of(const Imf::ChannelList &list) {
  const bool r = list.findChannel("R"), g = list.findChannel("G"),
             b = list.findChannel("B"), y = list.findChannel("Y"),
             a = list.findChannel("A");
  if (r && g && b)
    return a ? 4 : 3;
  if (is_yc(list)) {
    // Without both chroma channels the colours cannot be recovered.
    if (!list.findChannel("RY") || !list.findChannel("BY"))
      throw std::runtime_error(
          "it has only one of the chroma channels RY and BY");
    return a ? 4 : 3;
  }
  if (y)
    return a ? 2 : 1;
  return 0;
}

// Every channel the layout reads is stored as half.
bool all_half(const Imf::ChannelList &list, int layout) {
  static const char *const yc[] = {"Y", "RY", "BY", "A"};
  const bool colour = layout >= 3 && is_yc(list) && !list.findChannel("R");
  for (int k = 0; k < layout; ++k) {
    const Imf::Channel *c =
        list.findChannel(colour ? yc[k] : kLayouts[layout][k]);
    if (!c || c->type != Imf::HALF)
      return false;
  }
  return true;
}

ExrPlacement placement_of(const Imf::Header &header) {
  const Imath::Box2i dw = header.dataWindow(), dsp = header.displayWindow();
  ExrPlacement p;
  p.x = dw.min.x;
  p.y = dw.min.y;
  p.display = true;
  p.display_min_x = dsp.min.x;
  p.display_min_y = dsp.min.y;
  p.display_max_x = dsp.max.x;
  p.display_max_y = dsp.max.y;
  return p;
}

// A luminance/chroma file through the library's own conversion to RGB,
// which also fills in the subsampled chroma.
void read_yc(const std::string &path, const ExrHeader &h, float *samples) {
  Imf::RgbaInputFile file(path.c_str());
  const Imath::Box2i dw = file.dataWindow();
  const std::size_t w = std::size_t(h.width);
  std::vector<Imf::Rgba> pixels(w * std::size_t(h.height));
  file.setFrameBuffer(pixels.data() - std::ptrdiff_t(dw.min.x) -
                          std::ptrdiff_t(dw.min.y) * std::ptrdiff_t(w),
                      1, w);
  file.readPixels(dw.min.y, dw.max.y);
  const int nc = h.channels;
  for (std::size_t p = 0; p < pixels.size(); ++p) {
    samples[p * nc] = pixels[p].r;
    samples[p * nc + 1] = pixels[p].g;
    samples[p * nc + 2] = pixels[p].b;
    if (nc == 4)
      samples[p * nc + 3] = pixels[p].a;
  }
}

// Writes through our own descriptor, so that the file is the one created
// for it and every failed write is seen.
class FdStream : public Imf::OStream {
public:
  FdStream(int fd, const std::string &name)
      : Imf::OStream(name.c_str()), fd_(fd) {}
  void write(const char c[], int n) override {
    while (n > 0) {
      const ssize_t w = ::write(fd_, c, std::size_t(n));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        error_ = std::strerror(w < 0 ? errno : ENOSPC);
        throw std::runtime_error(error_);
      }
      c += w;
      n -= int(w);
    }
  }
  uint64_t tellp() override { return uint64_t(lseek(fd_, 0, SEEK_CUR)); }
  void seekp(uint64_t pos) override {
    if (lseek(fd_, off_t(pos), SEEK_SET) < 0) {
      error_ = std::strerror(errno);
      throw std::runtime_error(error_);
    }
  }
  // The first failure, also of writes made by the file's destructor, which
  // swallows exceptions.
  const std::string &error() const { return error_; }

private:
  int fd_;
  std::string error_;
};

// The first error the OpenEXR core reports on a context, kept for the
// message instead of being printed.
extern "C" void keep_core_error(exr_const_context_t ctxt, exr_result_t code,
                                const char *message) {
  void *user = nullptr;
  if (exr_get_user_data(ctxt, &user) != EXR_ERR_SUCCESS || !user)
    return;
  std::string &kept = *static_cast<std::string *>(user);
  if (kept.empty())
    kept = message ? message : exr_get_default_error_message(code);
}

// The C++ reader fills with zeros whatever part of the data window a block
// does not hold, so a header whose data window was widened reads as an
// almost blank image. Every block of the first part (level 0 when tiled) is
// therefore read and decompressed once by the library's core, which refuses
// a block that does not decode to exactly the size the header implies; an
// uncompressed block must hold that size itself. A compression the core
// cannot decode yet (DWAA, DWAB in OpenEXR 3.1) is left to the C++ reader,
// whose decoder checks the size itself.
void check_blocks(const std::string &path) {
  std::string error;
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = keep_core_error;
  init.user_data = &error;
  exr_context_t ctxt = nullptr;
  // All zero, as EXR_DECODE_PIPELINE_INITIALIZER ({0}, which clang warns
  // about) makes it.
  exr_decode_pipeline_t decode{};
  bool decoding = false;
  auto fail = [&](exr_result_t r, const std::string &what) {
    std::string reason =
        what.empty()
            ? (error.empty() ? exr_get_default_error_message(r) : error)
            : what;
    if (decoding)
      exr_decoding_destroy(ctxt, &decode);
    exr_finish(&ctxt);
    throw std::runtime_error("damaged pixel data: " + reason);
  };
  // Decompresses one block; false when the core cannot decode its kind.
  auto check = [&](exr_chunk_info_t &chunk) {
    if (chunk.compression == EXR_COMPRESSION_NONE &&
        chunk.packed_size != chunk.unpacked_size)
      fail(EXR_ERR_CORRUPT_CHUNK,
           "a block at row " + std::to_string(chunk.start_y) + " holds " +
               std::to_string(chunk.packed_size) +
               " bytes where the data window needs " +
               std::to_string(chunk.unpacked_size));
    exr_result_t r = decoding
                         ? exr_decoding_update(ctxt, 0, &chunk, &decode)
                         : exr_decoding_initialize(ctxt, 0, &chunk, &decode);
    decoding = decoding || r == EXR_ERR_SUCCESS;
    if (r == EXR_ERR_SUCCESS)
      r = exr_decoding_choose_default_routines(ctxt, 0, &decode);
    if (r == EXR_ERR_SUCCESS)
      r = exr_decoding_run(ctxt, 0, &decode);
    if (r == EXR_ERR_FEATURE_NOT_IMPLEMENTED)
      return false;
    if (r != EXR_ERR_SUCCESS)
      fail(r, "");
    return true;
  };

  exr_result_t r = exr_start_read(&ctxt, path.c_str(), &init);
  if (r != EXR_ERR_SUCCESS)
    fail(r, "");
  exr_storage_t storage;
  exr_attr_box2i_t dw;
  r = exr_get_storage(ctxt, 0, &storage);
  if (r == EXR_ERR_SUCCESS)
    r = exr_get_data_window(ctxt, 0, &dw);
  if (r != EXR_ERR_SUCCESS)
    fail(r, "");
  bool decodable = true;
  if (storage == EXR_STORAGE_SCANLINE) {
    int32_t lines = 0;
    r = exr_get_scanlines_per_chunk(ctxt, 0, &lines);
    if (r != EXR_ERR_SUCCESS || lines < 1)
      fail(r, "");
    for (long long y = dw.min.y; decodable && y <= dw.max.y; y += lines) {
      exr_chunk_info_t chunk;
      r = exr_read_scanline_chunk_info(ctxt, 0, int(y), &chunk);
      if (r != EXR_ERR_SUCCESS)
        fail(r, "");
      decodable = check(chunk);
    }
  } else if (storage == EXR_STORAGE_TILED) {
    int32_t tw = 0, th = 0, lw = 0, lh = 0;
    r = exr_get_tile_sizes(ctxt, 0, 0, 0, &tw, &th);
    if (r == EXR_ERR_SUCCESS)
      r = exr_get_level_sizes(ctxt, 0, 0, 0, &lw, &lh);
    if (r != EXR_ERR_SUCCESS || tw < 1 || th < 1)
      fail(r, "");
    const int nx = int((lw + (long long)tw - 1) / tw);
    const int ny = int((lh + (long long)th - 1) / th);
    for (int ty = 0; decodable && ty < ny; ++ty)
      for (int tx = 0; decodable && tx < nx; ++tx) {
        exr_chunk_info_t chunk;
        r = exr_read_tile_chunk_info(ctxt, 0, tx, ty, 0, 0, &chunk);
        if (r != EXR_ERR_SUCCESS)
          fail(r, "");
        decodable = check(chunk);
      }
  } else {
    fail(EXR_ERR_INVALID_ARGUMENT, "deep images are not supported");
  }
  if (decoding)
    exr_decoding_destroy(ctxt, &decode);
  exr_finish(&ctxt);
}

// What the C++ reader would trust before any pixel is read: it sets aside a
// buffer of one tile per thread when it opens a tiled file, so a header
// edited to claim tiles of millions of rows costs gigabytes before the
// memory check can see the image's size. A tile may exceed the image (a
// 64 x 64 tile of a 32 x 24 image), but not both the image and 1024 pixels
// in one direction. Deep images are not read by this tool.
void check_header(const std::string &path) {
  std::string error;
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = keep_core_error;
  init.user_data = &error;
  exr_context_t ctxt = nullptr;
  exr_result_t r = exr_start_read(&ctxt, path.c_str(), &init);
  exr_storage_t storage = EXR_STORAGE_SCANLINE;
  exr_attr_box2i_t dw = {};
  uint32_t tw = 0, th = 0;
  if (r == EXR_ERR_SUCCESS)
    r = exr_get_storage(ctxt, 0, &storage);
  if (r == EXR_ERR_SUCCESS)
    r = exr_get_data_window(ctxt, 0, &dw);
  if (r == EXR_ERR_SUCCESS && storage == EXR_STORAGE_TILED)
    r = exr_get_tile_descriptor(ctxt, 0, &tw, &th, nullptr, nullptr);
  exr_finish(&ctxt);
  if (r != EXR_ERR_SUCCESS)
    throw std::runtime_error(error.empty() ? exr_get_default_error_message(r)
                                           : error);
  if (storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED)
    throw std::runtime_error("deep images are not supported");
  const long long w = (long long)dw.max.x - dw.min.x + 1;
  const long long h = (long long)dw.max.y - dw.min.y + 1;
  if (storage == EXR_STORAGE_TILED &&
      (tw > std::max(w, 1024LL) || th > std::max(h, 1024LL)))
    throw std::runtime_error(
        "its tiles of " + std::to_string(tw) + " x " + std::to_string(th) +
        " pixels are larger than the image (" + std::to_string(w) + " x " +
        std::to_string(h) + ")");
}

} // namespace

bool is_exr_file(const std::string &path) {
  unsigned char magic[4] = {};
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  const std::size_t n = std::fread(magic, 1, 4, f);
  std::fclose(f);
  return n == 4 && magic[0] == 0x76 && magic[1] == 0x2f && magic[2] == 0x31 &&
         magic[3] == 0x01;
}

ExrHeader read_exr_header(const std::string &path) {
  try {
    check_header(path);
    Imf::InputFile file(path.c_str());
    const Imath::Box2i dw = file.header().dataWindow();
    ExrHeader h;
    const long long w = (long long)dw.max.x - dw.min.x + 1;
    const long long ht = (long long)dw.max.y - dw.min.y + 1;
    if (w < 1 || ht < 1 || w > 0x7fffffff || ht > 0x7fffffff)
      throw std::runtime_error("the data window is empty or too large");
    h.width = int(w);
    h.height = int(ht);
    const Imf::ChannelList &list = file.header().channels();
    h.channels = layout_of(list);
    if (h.channels == 0)
      throw std::runtime_error("it has neither R, G and B nor Y channels");
    h.half = all_half(list, h.channels);
    h.placement = placement_of(file.header());
    Imf::MultiPartInputFile parts(path.c_str());
    h.parts = parts.parts();
    return h;
  } catch (const std::exception &e) {
    throw std::runtime_error(e.what());
  }
}

void read_exr(const std::string &path, const ExrHeader &h, float *samples) {
  try {
    Imf::InputFile file(path.c_str());
    if (!file.isComplete())
      throw std::runtime_error("the file is incomplete (truncated)");
    check_blocks(path);
    if (is_yc(file.header().channels()) &&
        !file.header().channels().findChannel("R")) {
      read_yc(path, h, samples);
      return;
    }
    const Imath::Box2i dw = file.header().dataWindow();
    const std::size_t xs = sizeof(float) * std::size_t(h.channels);
    const std::size_t ys = xs * std::size_t(h.width);
    // OpenEXR addresses the slice by absolute pixel coordinates.
    char *origin = reinterpret_cast<char *>(samples) -
                   std::ptrdiff_t(dw.min.x) * std::ptrdiff_t(xs) -
                   std::ptrdiff_t(dw.min.y) * std::ptrdiff_t(ys);
    Imf::FrameBuffer fb;
    for (int k = 0; k < h.channels; ++k)
      fb.insert(kLayouts[h.channels][k],
                Imf::Slice(Imf::FLOAT, origin + k * sizeof(float), xs, ys));
    file.setFrameBuffer(fb);
    file.readPixels(dw.min.y, dw.max.y);
  } catch (const std::exception &e) {
    throw std::runtime_error(e.what());
  }
}

void write_exr(int fd, const std::string &name, int width, int height,
               int channels, bool half_samples, const float *samples,
               const ExrPlacement &placement) {
  try {
    const Imf::PixelType type = half_samples ? Imf::HALF : Imf::FLOAT;
    const Imath::Box2i data(
        Imath::V2i(placement.x, placement.y),
        Imath::V2i(int(placement.x + (long long)width - 1),
                   int(placement.y + (long long)height - 1)));
    const Imath::Box2i display =
        placement.display
            ? Imath::Box2i(
                  Imath::V2i(placement.display_min_x, placement.display_min_y),
                  Imath::V2i(placement.display_max_x, placement.display_max_y))
            : data;
    Imf::Header header(display, data);
    header.compression() = Imf::ZIP_COMPRESSION;
    for (int k = 0; k < channels; ++k)
      header.channels().insert(kLayouts[channels][k], Imf::Channel(type));
    // The writer does not convert: half channels take half samples.
    const std::size_t n = std::size_t(width) * height * channels;
    std::vector<half> halves;
    const char *base = reinterpret_cast<const char *>(samples);
    std::size_t size = sizeof(float);
    if (half_samples) {
      halves.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        halves[i] = half(samples[i]);
      base = reinterpret_cast<const char *>(halves.data());
      size = sizeof(half);
    }
    FdStream stream(fd, name);
    {
      Imf::OutputFile file(stream, header);
      const std::size_t xs = size * std::size_t(channels);
      const std::size_t ys = xs * std::size_t(width);
      // Addressed by absolute pixel coordinates, as when reading.
      const char *origin = base -
                           std::ptrdiff_t(placement.x) * std::ptrdiff_t(xs) -
                           std::ptrdiff_t(placement.y) * std::ptrdiff_t(ys);
      Imf::FrameBuffer fb;
      for (int k = 0; k < channels; ++k)
        fb.insert(
            kLayouts[channels][k],
            Imf::Slice(type, const_cast<char *>(origin) + k * size, xs, ys));
      file.setFrameBuffer(fb);
      file.writePixels(height);
    } // the line offset table is written here
    if (!stream.error().empty())
      throw std::runtime_error(stream.error());
  } catch (const std::exception &e) {
    throw std::runtime_error(e.what());
  }
}
