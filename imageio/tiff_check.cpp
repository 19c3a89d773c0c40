// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/tiff_check.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tiffio.h>

namespace {

// The check decides nothing from libtiff's messages, which the decoder
// repeats when it reads the file: they are neither printed nor passed to
// the handlers libvips installed.
extern "C" int quiet(TIFF *, void *, const char *, const char *, va_list) {
  // A nonzero result tells libtiff that the message is dealt with, which stops it from going on to
  // the global handlers.
  return 1;
}

struct Closer {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};

std::string text(std::uint64_t v) { return std::to_string(v); }

} // namespace

int check_tiff_blocks(const std::string &path) {
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  if (!options)
    return 1;
  // The handlers are set for this one handle, so those of the process stay as they are.
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  std::unique_ptr<TIFF, Closer> file(TIFFOpenExt(path.c_str(), "r", options));
  TIFFOpenOptionsFree(options);
  TIFF *tif = file.get();
  if (!tif)
    return 1;
  // The rows the decoder takes at once: a strip, or a row of tiles.
  std::uint32_t block = 1;
  // A missing ROWSPERSTRIP defaults to the largest 32-bit value, meaning one strip for the whole
  // image, hence the limit to image_rows below: 100 rows without the tag give a block of 100. The
  // lower limit of 1 covers a missing or zero height.
  TIFFGetFieldDefaulted(
      tif, TIFFIsTiled(tif) ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP,
      &block);
  std::uint32_t image_rows = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &image_rows);
  block = std::max<std::uint32_t>(1, std::min(block, image_rows));
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_NONE)
    return int(block);
  const bool tiled = TIFFIsTiled(tif);
  std::uint64_t *counts = nullptr;
  // The array belongs to the TIFF handle: it is not freed here and is valid only while file is
  // open.
  if (!TIFFGetField(tif,
                    tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS,
                    &counts) ||
      !counts)
    return int(block);
  if (tiled) {
    // Tiles at the right and bottom edges are padded to full size, so one need holds for all of
    // them.
    const std::uint32_t tiles = TIFFNumberOfTiles(tif);
    const std::uint64_t need = TIFFTileSize64(tif);
    for (std::uint32_t t = 0; t < tiles; ++t)
      if (counts[t] < need)
        throw std::runtime_error("damaged tiles: tile " + text(t + 1) + " of " +
                                 text(tiles) + " holds " + text(counts[t]) +
                                 " bytes where its pixels need " + text(need));
    return int(block);
  }
  std::uint32_t height = 0, rows = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const std::uint32_t strips = TIFFNumberOfStrips(tif);
  if (rows == 0 || height == 0)
    return int(block);
  // Limiting rows to the height covers the huge default. The division below then rounds up without
  // overflowing: 10 rows in strips of 4 make 3 strips.
  rows = std::min(rows, height);
  const std::uint32_t per_plane = (height - 1) / rows + 1;
  // With separate planes each sample has its own run of strips, so 3 strips a plane and 3 samples
  // make 9. The loop's row arithmetic relies on this match.
  if (strips != per_plane * (planar == PLANARCONFIG_SEPARATE ? samples : 1))
    return int(block); // libtiff refuses it when reading
  for (std::uint32_t s = 0; s < strips; ++s) {
    // The remainder restarts the rows at each plane: with 3 strips of 4 rows a plane, index 4
    // starts at row 4 of the second plane.
    const std::uint32_t first = s % per_plane * rows;
    const std::uint32_t n = std::min(rows, height - first);
    // The last strip of a plane may be short and is measured by the rows it has: for 10 rows in
    // strips of 4, it needs the bytes of 2.
    const std::uint64_t need = TIFFVStripSize64(tif, n);
    if (counts[s] < need)
      throw std::runtime_error(
          "damaged strips: strip " + text(s + 1) + " of " + text(strips) +
          " (rows " + text(first + 1) + " to " + text(first + n) + ") holds " +
          text(counts[s]) + " bytes where its rows need " + text(need));
  }
  return int(block);
}
