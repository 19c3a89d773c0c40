// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/codec.hpp"
#include "imageio/exr_io.hpp"
#include "imageio/image_io.hpp"
#include "imageio/safe_file.hpp"
#include "imageio/samples.hpp"
#include "imageio/writers.hpp"

#include <vips/vips.h>

#include <stdexcept>
#include <vector>

using namespace imageio_detail;

namespace {

// Saves an image to a path, with the writer chosen from the path's extension. The samples go into
// a SafeFile, and commit() puts it in place only after the writer has returned, so an exception on
// the way leaves the target untouched. PNM and OpenEXR are written straight to the descriptor;
// other formats go through a VipsImage that borrows its samples from the LoadedImage or from a
// VipsOutput, so both must outlive the save.
void write_openexr(int fd, const std::string &path, const LoadedImage &image) {
  const ImageHeader &h = image.header;
  FloatImage linear(h.width, h.height, h.channels);
  float *s = linear.data.get();
  // Bytes are scaled to 0..1, so 51 becomes 0.2; float samples are copied as they stand.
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
  // The image points into the vectors above. This body runs before the members are destroyed, so
  // the reference goes first and the memory after it.
  ~VipsOutput() {
    if (image)
      g_object_unref(image);
  }
};

void make_vips_output(const LoadedImage &image, Writer writer,
                      VipsOutput &out) {
  const ImageHeader &h = image.header;
  // Widened before multiplying: 50000 x 50000 x 3 is 7.5 billion, more than an int holds.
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
    // map_colour changes its argument in place, so it gets a copy and the caller's image stays as
    // it is.
    FloatImage linear = image.floats->copy();
    map_colour(linear, to_linear);
    // vips does not copy the memory it is given, and linear ends with this block; out.f32 lives as
    // long as the image.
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

void write_with_vips(int fd, Writer writer, const LoadedImage &image) {
  VipsOutput out;
  make_vips_output(image, writer, out);
  save_with_vips(
      fd, writer, out.image,
      needs_bigtiff(image.header, output_samples_for(image.header, writer)));
}

} // namespace

void save_image(const std::string &path, const LoadedImage &image) {
  const Writer writer = writer_for(path);
  // Checked before the SafeFile exists, so an unknown extension touches nothing on disk.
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
      // Held from the clearing of old errors and warnings to the end of the save, so that a
      // message read after a failure belongs to this file.
      std::lock_guard<std::mutex> lock(io_mutex);
      vips_error_clear();
      forget_warnings();
      write_with_vips(file.fd(), writer, image);
    }
  } catch (const std::exception &e) {
    throw std::runtime_error(path + ": could not be written (" + e.what() +
                             "); the file is left as it was");
  }
  // Outside the try block: commit() already names the path in its own errors.
  file.commit();
}
