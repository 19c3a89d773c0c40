// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and writing image files through libvips (OpenEXR through the
// OpenEXR library), keeping their channel layout, bit depth, colour profile
// and metadata. Every codec error comes back as an exception whose message
// names the file; nothing is ever written half.
#ifndef SHOCK_IMAGEIO_IMAGE_IO_HPP
#define SHOCK_IMAGEIO_IMAGE_IO_HPP

#include "filter/coherence_shock.hpp"
#include "image/image.hpp"
#include "imageio/exr_io.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

typedef struct _VipsImage VipsImage;

using coherence_shock::FloatImage;

// How the file stores its samples.
enum class SampleDepth { u8, u16, f16, f32 };

struct ImageHeader {
  int width = 0, height = 0;
  int channels = 0; // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  SampleDepth depth = SampleDepth::u8;
  int pages = 1;     // pages, frames or parts; the first is read
  bool exr = false;  // read with OpenEXR
  bool jpeg = false; // read with libjpeg, whose data warnings stop the read
  bool png = false;
  // Rows the decoder takes at once (a TIFF strip or row of tiles), whose
  // buffers a run in strips counts; 0 for formats decoded a row at a time.
  int block_rows = 0;
  // OpenEXR: where the pixels lie, kept when the output is OpenEXR too.
  ExrPlacement placement;
};

struct LoadedImage {
  ImageHeader header;
  // 8-bit files: the samples as bytes, the filter's 8-bit input.
  std::unique_ptr<unsigned char, void (*)(void *)> bytes{nullptr, nullptr};
  // Deeper files: the perceptual values as floats.
  std::unique_ptr<FloatImage> floats;
  // The profile and metadata to carry over, held by an empty image.
  VipsImage *metadata = nullptr;

  LoadedImage() = default;
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;
  ~LoadedImage();
};

void image_io_init(const char *argv0);
void image_io_exit();

// True when the output file name's extension has a writer.
bool can_write(const std::string &path);
// The extensions that have a writer, for messages.
std::string known_extensions();

// The file's size and layout from its header alone, without decoding.
ImageHeader read_header(const std::string &path);

// Bytes needed while one image of this header is filtered and saved.
std::size_t working_memory(const ImageHeader &header);

// Decodes the whole file; a truncated or damaged file is an error, and so
// is a float file with NaN, infinite or too large samples
// (SHOCK_MAX_MAGNITUDE).
void load_image(const std::string &path, const ImageHeader &header,
                LoadedImage &image);

// Writes through a temporary file in the target's folder that replaces the
// target only once complete and synced.
void save_image(const std::string &path, const LoadedImage &image);

// Streamed reading and writing, for images filtered in tiles: the samples
// pass in bands of rows and the image is never whole in memory. The image
// library keeps one error buffer for the process, so a streamed run holds
// it throughout (lock_image_io) and the calls below expect it held.
std::unique_lock<std::mutex> lock_image_io();

// How the output file stores its samples: bytes, 16-bit words, or linear
// floats.
enum class OutputSamples { u8, u16, f32 };
OutputSamples output_samples(const ImageHeader &header,
                             const std::string &path);
// False for a writer that needs the whole image at once (OpenEXR).
bool can_stream(const std::string &path);

// Bytes per sample as the file stores them, and as the filter works on them
// (bytes for 8-bit files, floats otherwise).
std::size_t stored_sample_size(const ImageHeader &header);
std::size_t filter_sample_size(const ImageHeader &header);

// A file's rows read from the top down, full width, as the file stores its
// samples. Reading rows above the last ones read opens the file again.
class InputRows {
public:
  InputRows(const std::string &path, const ImageHeader &header);
  ~InputRows();
  InputRows(const InputRows &) = delete;
  InputRows &operator=(const InputRows &) = delete;

  void read(int y, int count, void *stored);
  // Refuses, naming the damage, a file whose decoder warned of any; called
  // after the last row.
  void finish();
  // The profile and metadata to carry over, held by an empty image.
  VipsImage *metadata() const { return metadata_; }

private:
  void open();
  void close();

  std::string path_;
  ImageHeader header_;
  VipsImage *image_ = nullptr, *metadata_ = nullptr;
  int next_ = 0;
  int padding_ = 0; // harmless padding warnings of a JPEG header
};

// Stored samples as the filter takes them: bytes unchanged, 16-bit words
// scaled to 0..1, floats made perceptual (and refused, naming the rows, when
// not finite). first_row and rows only name the place in a message.
void stored_to_filter(const ImageHeader &header, const std::string &path,
                      const void *stored, std::size_t pixels, void *filter,
                      int first_row, int rows);
// Filtered samples as the output stores them.
void filter_to_output(const ImageHeader &header, OutputSamples samples,
                      const void *filter, std::size_t pixels, void *out);

// Gives filtered rows [y, y + count), full width, in the filter's samples.
class RowSource {
public:
  virtual ~RowSource() = default;
  virtual void rows(int y, int count, void *filter) = 0;
};

// Writes the rows of source top to bottom as save_image would write the
// whole image (same bytes), through a temporary file renamed once complete.
void save_streamed(const std::string &path, const ImageHeader &header,
                   VipsImage *metadata, RowSource &source);

#endif
