/*
 * Reads and writes OpenEXR images as interleaved floats in one of four channel layouts. The
 * channel count found by read_exr_header is also the row of kLayouts by which read_exr and
 * write_exr place each channel in a pixel, so the header has to be read before the samples. Output
 * goes through FdStream to a descriptor that the caller opened and that stays open afterwards.
 * Standard exceptions from the library leave as std::runtime_error carrying only their message.
 */
#include "cli/exr_io.hpp"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace {

// The channel names of each layout, in the interleaved order.
const char *const kLayouts[5][4] = {
    {}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};

// The file's layout from its channel names: 0 when it holds none of ours.
int layout_of(const Imf::ChannelList &list) {
  const bool r = list.findChannel("R"), g = list.findChannel("G"),
             b = list.findChannel("B"), y = list.findChannel("Y"),
             a = list.findChannel("A");
  // Colour wins over Y when a file has both, and other channel names are ignored. R and G without
  // B fall through to the Y test, and alpha alone gives 0.
  if (r && g && b)
    return a ? 4 : 3;
  if (y)
    return a ? 2 : 1;
  return 0;
}

// Writes through our own descriptor, so that the file is the one created
// for it and every failed write is seen.
class FdStream : public Imf::OStream {
public:
  FdStream(int fd, const std::string &name)
      : Imf::OStream(name.c_str()), fd_(fd) {}
  void write(const char c[], int n) override {
    // A write may store only part of the block: if 300 of 1000 bytes go out, c moves on by 300 and
    // the loop tries the other 700.
    while (n > 0) {
      const ssize_t w = ::write(fd_, c, std::size_t(n));
      if (w < 0 && errno == EINTR)
        continue;
      // A write of 0 bytes sets no errno, so it is reported as a full disk instead of looping
      // forever.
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
    Imf::InputFile file(path.c_str());
    const Imath::Box2i dw = file.header().dataWindow();
    ExrHeader h;
    // Widened before subtracting: a window from -2000000000 to 2000000000 would overflow int.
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
    // One 32-bit channel is enough to clear this, so a mixed file is not written back at lower
    // precision.
    h.half = true;
    for (int k = 0; k < h.channels; ++k)
      h.half = h.half &&
               list.findChannel(kLayouts[h.channels][k])->type == Imf::HALF;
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
    const Imath::Box2i dw = file.header().dataWindow();
    // Byte strides. With RGBA, width 100 and a window starting at (10, 20), xs is 16 and ys 1600;
    // origin lies 160 + 32000 bytes before samples, so pixel (10, 20) lands on samples[0].
    const std::size_t xs = sizeof(float) * std::size_t(h.channels);
    const std::size_t ys = xs * std::size_t(h.width);
    // OpenEXR addresses the slice by absolute pixel coordinates.
    char *origin = reinterpret_cast<char *>(samples) -
                   std::ptrdiff_t(dw.min.x) * std::ptrdiff_t(xs) -
                   std::ptrdiff_t(dw.min.y) * std::ptrdiff_t(ys);
    Imf::FrameBuffer fb;
    // Slices are FLOAT whatever the file stores; the library converts half samples while reading.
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
               int channels, bool half, const float *samples) {
  try {
    Imf::Header header(width, height);
    header.compression() = Imf::ZIP_COMPRESSION;
    for (int k = 0; k < channels; ++k)
      header.channels().insert(kLayouts[channels][k],
                               Imf::Channel(half ? Imf::HALF : Imf::FLOAT));
    FdStream stream(fd, name);
    {
      Imf::OutputFile file(stream, header);
      const std::size_t xs = sizeof(float) * std::size_t(channels);
      const std::size_t ys = xs * std::size_t(width);
      Imf::FrameBuffer fb;
      // Slice takes a non-const pointer, but writing only reads from it.
      char *base = const_cast<char *>(reinterpret_cast<const char *>(samples));
      for (int k = 0; k < channels; ++k)
        fb.insert(kLayouts[channels][k],
                  Imf::Slice(Imf::FLOAT, base + k * sizeof(float), xs, ys));
      file.setFrameBuffer(fb);
      file.writePixels(height);
    } // the line offset table is written here
    // Checked only after the inner block has destroyed the OutputFile, whose last writes can fail
    // without throwing.
    if (!stream.error().empty())
      throw std::runtime_error(stream.error());
  } catch (const std::exception &e) {
    throw std::runtime_error(e.what());
  }
}
