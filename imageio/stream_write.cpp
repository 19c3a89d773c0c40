// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/codec.hpp"
#include "imageio/image_io.hpp"
#include "imageio/safe_file.hpp"
#include "imageio/samples.hpp"
#include "imageio/writers.hpp"

#include <vips/vips.h>

#include <mutex>
#include <stdexcept>
#include <vector>

using namespace imageio_detail;

namespace {

// What the image library's pipeline asks of a streamed output: the rows of
// its region from the source, converted. A failure keeps its message for
// the error line.
struct Stream {
  // The pointers are borrowed from save_streamed's arguments, and must stay valid until the
  // pipeline has delivered its last row.
  const ImageHeader *header;
  OutputSamples samples;
  RowSource *source;
  // Scratch rows in the filter's form, kept between calls to reuse the allocation; guarded by the
  // mutex, like source and error.
  std::vector<unsigned char> filter;
  std::string error;
  std::mutex mutex;
};

// libvips may call this from several worker threads, while there is one source and one scratch
// buffer, so the lock is held for the whole call.
int stream_rows(VipsRegion *out, void *, void *a, void *, gboolean *) {
  Stream &s = *static_cast<Stream *>(a);
  const VipsRect &r = out->valid;
  const ImageHeader &h = *s.header;
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    const std::size_t fs = filter_sample_size(h);
    const std::size_t row = std::size_t(h.width) * h.channels;
    // The source delivers full-width rows, so the buffer is sized by the image's width even when
    // the region is narrower; the copy below then starts r.left pixels into each row.
    s.filter.resize(row * r.height * fs);
    s.source->rows(r.top, r.height, s.filter.data());
    // Rows are converted one by one because the region's lines need not be contiguous in memory;
    // VIPS_REGION_ADDR finds each.
    for (int y = 0; y < r.height; ++y)
      filter_to_output(
          h, s.samples,
          s.filter.data() + (y * row + std::size_t(r.left) * h.channels) * fs,
          std::size_t(r.width), VIPS_REGION_ADDR(out, r.left, r.top + y));
  } catch (const std::exception &e) {
    // The first failure is kept, as later calls may fail merely in its wake. No exception may pass
    // through the C library, so libvips learns of it from the -1.
    if (s.error.empty())
      s.error = e.what();
    vips_error("shock-filter", "%s", e.what());
    return -1;
  }
  return 0;
}

} // namespace

void save_streamed(const std::string &path, const ImageHeader &h,
                   VipsImage *metadata, RowSource &source) {
  // An unsuitable format is refused before SafeFile creates a temporary file.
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
      write_pnm_streamed(file.fd(), h, source, stream.error);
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
      // This only sets up the pipeline: no row is computed until the save asks for it. The
      // thin-strip hint asks for full-width strips of a few lines, which suits a source that
      // delivers whole rows.
      if (vips_image_pipelinev(rows, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) !=
              0 ||
          vips_image_generate(rows, nullptr, stream_rows, nullptr, &stream,
                              nullptr) != 0) {
        g_object_unref(rows);
        throw std::runtime_error(codec_reason());
      }
      try {
        // The reference to rows is dropped on both paths, so from here on out has to keep the
        // pipeline alive by itself.
        describe_output(rows, h, stream.samples, metadata, &out);
      } catch (...) {
        g_object_unref(rows);
        throw;
      }
      g_object_unref(rows);
      try {
        // The pixels are pulled here, through stream_rows, so stream and source are in use until
        // this returns.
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
  // Reached only after a complete write; on a throw above, SafeFile's destructor removes the
  // temporary file. It stands outside the try because its errors already name the target.
  file.commit();
}
