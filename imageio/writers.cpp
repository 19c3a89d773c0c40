// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/writers.hpp"
#include "imageio/codec.hpp"
#include "imageio/samples.hpp"

#include <cctype>
#include <stdexcept>

namespace imageio_detail {

namespace {

// Chooses an output format from the file name's extension, and from that the sample type, then
// labels and encodes the image through libvips. One table of extensions serves the lookup and the
// list of known names, so a format added there shows up in both. An unknown extension gives
// Writer::none, which the queries at the end turn into a plain no. For saving, describe_output
// first gives the samples their colour meaning and metadata, and save_with_vips then encodes an
// image to an open descriptor.
std::string lower_extension(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "out.d/image" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string ext = path.substr(dot + 1);
  // The cast matters because tolower is undefined for negative char values, which bytes above 127
  // can be.
  for (char &c : ext)
    c = char(std::tolower((unsigned char)c));
  return ext;
}

const struct {
  const char *ext;
  Writer writer;
} writers[] = {{"png", Writer::png},   {"jpg", Writer::jpeg},
               {"jpeg", Writer::jpeg}, {"tif", Writer::tiff},
               {"tiff", Writer::tiff}, {"webp", Writer::webp},
               {"exr", Writer::exr},   {"ppm", Writer::pnm},
               {"pgm", Writer::pnm},   {"pnm", Writer::pnm}};

} // namespace

Writer writer_for(const std::string &path) {
  const std::string ext = lower_extension(path);
  for (const auto &w : writers)
    if (ext == w.ext)
      return w.writer;
  return Writer::none;
}

// The order of the tests matters: JPEG and WebP take 8 bits whatever the input's depth, and float
// samples stay float only in TIFF.
OutputSamples output_samples_for(const ImageHeader &h, Writer writer) {
  if (h.depth == SampleDepth::u8 || writer == Writer::jpeg ||
      writer == Writer::webp)
    return OutputSamples::u8;
  if (is_float(h.depth) && writer == Writer::tiff)
    return OutputSamples::f32;
  return OutputSamples::u16;
}

// Classic TIFF has 32-bit offsets, so the limit on raw bytes stays a little under 2^32 to leave
// room for the rest of the file. An image of 40000 x 30000 x 3 is 3.6e9 bytes in u8 and fits; in
// u16 it is 7.2e9 and needs BigTIFF.
bool needs_bigtiff(const ImageHeader &h, OutputSamples samples) {
  const long double raw = (long double)h.width * h.height * h.channels *
                          (samples == OutputSamples::u8    ? 1
                           : samples == OutputSamples::u16 ? 2
                                                           : 4);
  return raw > 4.0e9L;
}

void describe_output(VipsImage *samples, const ImageHeader &h,
                     OutputSamples kind, VipsImage *metadata, VipsImage **out) {
  // Two channels count as grey with alpha.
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
  // Ending the target can fail too, and that counts as a failed save.
  if (!failed)
    failed = vips_target_end(target);
  // Released before the throw, so that a failed save does not leak the target.
  g_object_unref(target);
  if (failed)
    throw std::runtime_error(codec_reason());
}

} // namespace imageio_detail

using namespace imageio_detail;

bool can_write(const std::string &path) {
  return writer_for(path) != Writer::none;
}

std::string known_extensions() {
  std::string list;
  for (const auto &w : writers)
    list += std::string(list.empty() ? "" : ", ") + "." + w.ext;
  return list;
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
