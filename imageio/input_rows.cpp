// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/codec.hpp"
#include "imageio/decoder_warnings.hpp"
#include "imageio/image_io.hpp"
#include "imageio/jpeg_check.hpp"
#include "imageio/size_claim.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace imageio_detail;

// Reads an image a few rows at a time for files that are not held in memory whole. The constructor
// refuses what cannot be streamed or fails the early checks, then opens the decoder; read()
// delivers rows, cheapest from top to bottom, and finish() judges the JPEG warnings gathered
// meanwhile. Call finish() after the last read(), since each open() forgets earlier warnings.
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
  // The count of harmless warnings is kept for finish(), which passes it to damage_in() with the
  // warnings of the decode.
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

// Starts decoding from the top, for the first time or again. Closing first leaves image_ null if
// the opening throws, so the destructor does not release it twice.
void InputRows::open() {
  close();
  vips_error_clear();
  forget_warnings();
  // libjpeg's warnings do not stop a streamed read: they are judged by
  // finish() before the output is kept.
  image_ = open_with_vips(path_, header_.jpeg ? VIPS_FAIL_ON_ERROR
                                              : VIPS_FAIL_ON_TRUNCATED);
  // read() takes its row length from header_, so a file replaced since the header was read must be
  // refused here.
  if (image_->Xsize != header_.width || image_->Ysize != header_.height ||
      image_->Bands != header_.channels ||
      vips_format_sizeof(image_->BandFmt) != stored_sample_size(header_))
    throw std::runtime_error(path_ + ": changed while it was being read");
  // Filled at the first opening only, in an image of its own, so that it outlasts close() and
  // later reopenings.
  if (!metadata_) {
    metadata_ = vips_image_new();
    metadata_->Xres = image_->Xres;
    metadata_->Yres = image_->Yres;
    vips_image_map(image_, copy_metadata, metadata_);
  }
  next_ = 0;
}

// Rows already passed need a fresh decode: after rows 0 to 31 next_ is 32, so asking for row 30
// reopens the file, while row 40 does not.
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
    // A count of 40 is fetched as 16, 16 and 8 rows.
    const int n = std::min(count - done, 16);
    VipsRect r = {0, y + done, header_.width, n};
    if (vips_region_prepare(region, &r) != 0) {
      g_object_unref(region);
      throw std::runtime_error(path_ + ": cannot be read (" + codec_reason() +
                               ")");
    }
    // Copied row by row because lines in a region may lie further apart than one packed row.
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
