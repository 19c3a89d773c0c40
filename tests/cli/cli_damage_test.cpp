// SPDX-License-Identifier: GPL-3.0-or-later
// The tool on damaged JPEG, TIFF and PNM files and on float samples it
// cannot filter.
#include "tests/cli/cli_fixture.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Goes by the string's length, not by a terminator, so the NUL bytes in the Exif block and the PFM
// samples below are kept.
Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Copies the parts end to end. A caller can mix slices of a file with short literal lists, so a
// damaged file reads as its pieces in order.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A JPEG marker segment: 0xff, the marker, the length and the payload.
Bytes segment(unsigned char marker, const std::string &payload) {
  // The length field counts its own two bytes but not the two of the marker: the 7 bytes of
  // "comment" give 9, written high byte first as 0x00 0x09. The payload can hold at most 65533
  // bytes, since the casts keep only 16 bits.
  const std::size_t n = payload.size() + 2;
  return joined({{0xff, marker, (unsigned char)(n >> 8), (unsigned char)n},
                 text_bytes(payload)});
}

// The offset of the first segment with the marker, or 0.
std::size_t find_marker(const Bytes &jpeg, unsigned char marker) {
  // The walk starts after the two-byte start-of-image marker and goes on only while a whole marker
  // and length can be read.
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    // Segments must follow one another directly here, so bytes of padding in front of a marker end
    // the search with 0.
    if (jpeg[at] != 0xff)
      return 0;
    if (jpeg[at + 1] == marker)
      return at;
    // Compressed data follows the start-of-scan header, and hopping by lengths would lose its way
    // there. The test comes after the match, so a search for 0xda itself still succeeds.
    if (jpeg[at + 1] == 0xda)
      return 0;
    // The length is big-endian and includes its own two bytes, so adding 2 for the marker lands on
    // the next segment: a length of 67 moves on by 69.
    at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
  }
  // Offset 0 holds the start-of-image marker and can never be a segment found by the walk, which
  // leaves 0 free to mean "not found".
  return 0;
}

// Changes only the size the header claims and leaves the compressed data as it was. The JPEG is
// taken by value, so the caller's bytes stay intact. It must have a baseline (0xc0) or a
// progressive (0xc2) frame header before its first scan.
Bytes with_size(Bytes jpeg, int width, int height) {
  std::size_t sof = find_marker(jpeg, 0xc0);
  if (!sof)
    sof = find_marker(jpeg, 0xc2);
  // In the frame header the marker, the length and the one-byte precision take five bytes, then
  // come height and width, high byte first. A height of 8000 is 0x1f40 and is stored as 0x1f,
  // 0x40.
  jpeg[sof + 5] = (unsigned char)(height >> 8);
  jpeg[sof + 6] = (unsigned char)height;
  jpeg[sof + 7] = (unsigned char)(width >> 8);
  jpeg[sof + 8] = (unsigned char)width;
  return jpeg;
}

// The vips image refers to the pixels in p without copying them, so p must stay alive until the
// image is saved and released. The null pointer ends the list of options.
void save_jpeg(const std::string &file, const PngData &p, bool progressive) {
  VipsImage *im =
      vips_image_new_from_memory(p.bytes.data(), p.bytes.size(), p.width,
                                 p.height, p.channels, VIPS_FORMAT_UCHAR);
  vips_jpegsave(im, file.c_str(), "Q", 90, "interlace", progressive, nullptr);
  g_object_unref(im);
}

} // namespace

// What libjpeg only warns about is an error when the image data is missing
// or corrupt, or its tables no longer fit their segment's length, and
// passes when the image is whole (padding in or after APPn and COM
// segments); the message names the reason and nothing is written,
// --in-place included.
TEST_F(Cli, DamagedJpegRefusedWholeJpegWithOddPartsRead) {
  const PngData picture = png8(96, 64, 3, 21);
  // Each case is built and run for both kinds of JPEG, as a baseline file has its image data in
  // one scan and a progressive file in several.
  for (bool progressive : {false, true}) {
    save_jpeg(path("good.jpg"), picture, progressive);
    const Bytes good = read_file(path("good.jpg"));
    // Stops here if the JPEG was not written properly, before the iterator arithmetic below relies
    // on its contents.
    ASSERT_GT(good.size(), 1000u);
    // The head is the start-of-image marker alone, so whatever is put between head and rest comes
    // before the first segment of the original.
    const Bytes head(good.begin(), good.begin() + 2);
    const Bytes rest(good.begin() + 2, good.end());
    const std::size_t dqt = find_marker(good, 0xdb);
    const std::size_t dht = find_marker(good, 0xc4);
    ASSERT_GT(dqt, 0u);
    ASSERT_GT(dht, 0u);
    // A slice of a segment's contents (8 bytes from at + 8) repeated or cut
    // out, its length left as it was. In a DHT segment the slice lies among
    // the last table's values, which any bytes may be.
    const std::size_t dht_end = dht + 2 + (good[dht + 2] << 8 | good[dht + 3]);
    // The eight bytes from at + 8 to at + 15 appear twice, and the last eight bytes of the segment
    // are pushed out behind its stated end. With at = dht_end - 19 the slice runs from dht_end -
    // 11 to dht_end - 4, so three values of the table still follow it.
    auto slice_added = [&](std::size_t at) {
      return joined({Bytes(good.begin(), good.begin() + at + 16),
                     Bytes(good.begin() + at + 8, good.begin() + at + 16),
                     Bytes(good.begin() + at + 16, good.end())});
    };
    // With eight bytes gone and the length unchanged, the segment now takes in the first eight
    // bytes of whatever follows it, the next marker included.
    auto slice_removed = [&](std::size_t at) {
      return joined({Bytes(good.begin(), good.begin() + at + 8),
                     Bytes(good.begin() + at + 16, good.end())});
    };
    const Bytes dqt_added = slice_added(dqt);
    // The payload has 22 bytes, so the length says 24. Offset 10 is four header bytes plus
    // "vendor", and the six bytes put in there leave "456789" outside the segment.
    Bytes padded_app = segment(0xef, "vendor data 0123456789");
    padded_app.insert(padded_app.begin() + 10, {'v', 'e', 'n', 'd', 'o', 'r'});
    const Bytes eoi = {0xff, 0xd9};
    // Half the file, with no end-of-image marker. The cases use it both as it is and with that
    // marker put back, which give different messages.
    const Bytes cut(good.begin(), good.begin() + good.size() / 2);
    // Exif as a camera writes it: IFD0 with a make, a resolution and an
    // Exif IFD pointer that leads outside the block, then a maker note.
    const std::string exif =
        std::string("Exif\0\0II*\0\x08\0\0\0\x03\0", 16) +
        std::string("\x0f\x01\x02\0\x06\0\0\0\x32\0\0\0", 12) +
        std::string("\x28\x01\x03\0\x01\0\0\0\x07\0\0\0", 12) +
        std::string("\x69\x87\x04\0\x01\0\0\0\xf0\xff\0\0", 12) +
        std::string("\0\0\0\0Camera\0\0MakerNote", 19);
    // The table is rebuilt in each pass because its bytes derive from that pass's JPEG.
    // "more-rows" claims 200 rows where the data holds 64. In "huge-claim" the figure works out as
    // one bit for each 8 x 8 block: 8000 x 8000 pixels are 1000000 blocks, or 125000 bytes.
    const struct {
      const char *name;
      Bytes bytes;
      const char *message; // "" when it is read
    } cases[] = {
        {"cut-with-end", joined({cut, eoi}), "premature end of data segment"},
        {"more-rows", with_size(good, 96, 200),
         "premature end of data segment"},
        {"cut", cut, "Premature end"},
        {"padded-and-cut",
         joined({Bytes(good.begin(), good.begin() + dqt),
                 {0, 0, 0},
                 Bytes(good.begin() + dqt, good.begin() + cut.size()),
                 eoi}),
         "extraneous bytes before marker 0xdb, and 1 further warning"},
        {"huge-claim", with_size(good, 8000, 8000),
         "its header claims 8000 x 8000 pixels, which need at least 125000 "
         "bytes"},
        {"bytes-after-end", joined({good, text_bytes("trailing data\n")}), ""},
        {"unknown-markers",
         joined({head, segment(0xef, "vendor data"), segment(0xfe, "comment"),
                 rest}),
         ""},
        {"padding",
         joined({Bytes(good.begin(), good.begin() + dqt),
                 {0, 0, 0},
                 Bytes(good.begin() + dqt, good.end())}),
         ""},
        {"odd-exif", joined({head, segment(0xe1, exif), rest}), ""},
        // Tables whose length no longer fits their contents decode wrong.
        {"dqt-slice-added", dqt_added,
         "damaged tables: 8 extraneous bytes after a DQT segment, before "
         "marker 0x"},
        {"dqt-slice-removed", slice_removed(dqt),
         "extraneous bytes after a DQT segment"},
        {"dht-slice-added", slice_added(dht_end - 19),
         "damaged tables: 8 extraneous bytes after a DHT segment, before "
         "marker 0x"},
        // libjpeg itself refuses it or the check does, as the bytes fall.
        {"dht-slice-removed", slice_removed(dht_end - 19), "cannot be read ("},
        {"padded-and-dqt-slice-added",
         joined({head, {0, 0}, Bytes(dqt_added.begin() + 2, dqt_added.end())}),
         "extraneous bytes after a DQT segment"},
        // Bytes in or after segments whose contents libjpeg skips: the same
        // image, however many.
        {"app-slice-added", joined({head, padded_app, rest}), ""},
        {"padded-twice",
         joined({head,
                 segment(0xfe, "one"),
                 {0, 0},
                 segment(0xfe, "two"),
                 {0, 0, 0},
                 rest}),
         ""},
    };
    std::vector<std::pair<std::string, Bytes>> refused;
    // Only a progressive file has a further scan, and so a marker between two scans in front of
    // which stray bytes can be put.
    if (progressive) {
      // Stray bytes after the first scan: that scan held more data than
      // its blocks, which is damage.
      std::size_t next = find_marker(good, 0xda) + 2;
      // Inside compressed data a 0xff byte is followed by a stuffed zero or a restart marker, so
      // the first 0xff 0xc4 or 0xff 0xda after the scan's start is a real marker: the tables or
      // the header of the next scan.
      while (next + 1 < good.size() &&
             !(good[next] == 0xff &&
               (good[next + 1] == 0xc4 || good[next + 1] == 0xda)))
        ++next;
      // The loop also stops at the end of the file, where the inserted bytes would no longer lie
      // between two scans.
      ASSERT_LT(next + 1, good.size());
      refused.emplace_back("padded-scan",
                           joined({Bytes(good.begin(), good.begin() + next),
                                   {1, 2, 3},
                                   Bytes(good.begin() + next, good.end())}));
      // Padding in the header does not make the scan's stray bytes padding.
      refused.emplace_back(
          "padded-header-and-scan",
          joined({Bytes(good.begin(), good.begin() + dqt),
                  {0, 0, 0},
                  Bytes(good.begin() + dqt, good.begin() + next),
                  {1, 2, 3},
                  Bytes(good.begin() + next, good.end())}));
    }
    // Both files must be refused for the bytes after the scan. The second also has three bytes of
    // padding in its header, which on its own is accepted in the "padding" case.
    for (const auto &r : refused) {
      write_file(path(r.first + ".jpg"), r.second);
      const Result result =
          run({"--quiet", path(r.first + ".jpg"), path("out.png")});
      EXPECT_EQ(result.status, 1) << r.first;
      EXPECT_NE(result.err.find("3 extraneous bytes before marker"),
                std::string::npos)
          << result.err;
      EXPECT_TRUE(read_file(path("out.png")).empty());
    }
    // The expected pixels come from the undamaged JPEG run through the tool, not from the picture,
    // because JPEG compression has already changed the samples.
    ASSERT_EQ(run({"--quiet", path("good.jpg"), path("good.png")}).status, 0);
    const PngData expected = read_png(path("good.png"));
    unlink(path("good.png").c_str());
    for (const auto &c : cases) {
      const std::string name = std::string(c.name) + ".jpg";
      write_file(path(name), c.bytes);
      const Result r = run({"--quiet", path(name), path("out.png")});
      EXPECT_EQ(r.out, "");
      // An empty message marks a file that must be read without a word on standard error and give
      // exactly the pixels of the undamaged one.
      if (*c.message) {
        EXPECT_EQ(r.status, 1) << name << (progressive ? " progressive" : "");
        EXPECT_NE(r.err.find(name + ": cannot be read ("), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(read_file(path("out.png")).empty()) << name;
        // --in-place leaves the damaged original alone.
        EXPECT_EQ(run({"--quiet", "--in-place", path(name), path(name)}).status,
                  1);
        // Compared with the bytes written above, so a truncated or partly replaced original would
        // show as well as a filtered one.
        EXPECT_TRUE(read_file(path(name)) == c.bytes) << name;
      } else {
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_png(path("out.png")).bytes == expected.bytes) << name;
      }
      // The output of a case that succeeds must not be left behind: the next refused case checks
      // that out.png has no contents.
      unlink(path("out.png").c_str());
      unlink(path(name).c_str());
    }
  }
}

namespace {

// An uncompressed 8-bit TIFF of 8-row strips or 16 x 16 tiles, its samples
// interleaved or in planes, written by libtiff.
void write_tiff_fixture(const std::string &file, const PngData &p, bool tiled,
                        bool planes) {
  TIFF *tif = TIFFOpen(file.c_str(), "w");
  // TIFFSetField takes variable arguments and cannot convert them, so the casts supply the integer
  // types that each tag is read as. The layout tags must be set before the first data is written.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(p.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(p.channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               p.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
               planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // With planes, a picture of 3 channels is written in 3 passes of one sample per pixel;
  // interleaved, it is one pass of 3 samples per pixel.
  const int nc = p.channels, planes_n = planes ? nc : 1, per = planes ? 1 : nc;
  // Gives 0 outside the picture. Tiles are always whole, so those at the right and bottom edges
  // reach beyond it: a width of 40 takes three tiles, or 48 columns.
  auto sample = [&](int x, int y, int k) {
    return x < p.width && y < p.height
               ? p.bytes[(std::size_t(y) * p.width + x) * nc + k]
               : (unsigned char)0;
  };
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    // One buffer serves all tiles. Each round sets every one of its bytes, padding included, so
    // nothing of the previous tile remains.
    std::vector<unsigned char> tile(16 * 16 * per);
    for (int plane = 0; plane < planes_n; ++plane)
      for (int ty = 0; ty < p.height; ty += 16)
        for (int tx = 0; tx < p.width; tx += 16) {
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
              for (int k = 0; k < per; ++k)
                tile[(y * 16 + x) * per + k] =
                    sample(tx + x, ty + y, planes ? plane : k);
          // The tile is chosen by the position of a pixel inside it, here its top left corner, and
          // by the plane, which matters only when the samples are stored in planes.
          TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty),
                        0, std::uint16_t(plane));
        }
  } else {
    // Eight rows per strip cut a height of 36 into five strips, the last with only four rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8u);
    std::vector<unsigned char> row(std::size_t(p.width) * per);
    // A plane is finished before the next begins and its rows go in order. The strips of later
    // planes therefore continue the numbering: five strips in each of three planes make 15.
    for (int plane = 0; plane < planes_n; ++plane)
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x)
          for (int k = 0; k < per; ++k)
            row[std::size_t(x) * per + k] = sample(x, y, planes ? plane : k);
        TIFFWriteScanline(tif, row.data(), std::uint32_t(y),
                          std::uint16_t(plane));
      }
  }
  // Closing writes the directory with the byte counts, so the file can be read or edited only
  // after this.
  TIFFClose(tif);
}

// Changes entry `index` of the first IFD's StripByteCounts (279) or
// TileByteCounts (325), as an edit of the file's bytes (little-endian, as
// libtiff writes on this machine; SHORT or LONG entries).
Bytes with_byte_count(Bytes tiff, int index, long change) {
  // Reads n bytes at an offset as a little-endian number by starting from the highest byte: 0xc0
  // 0x03 gives 0x03c0, which is 960.
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;)
      v = v << 8 | tiff[at + i];
    return v;
  };
  // Bytes 4 to 7 of the file hold the offset of the first directory. That starts with a two-byte
  // count of entries, each of 12 bytes: tag (2), type (2), number of values (4), then the value or
  // its offset (4).
  const std::size_t ifd = word(4, 4);
  for (std::uint32_t e = 0; e < word(ifd, 2); ++e) {
    const std::size_t entry = ifd + 2 + 12 * e;
    const std::uint32_t tag = word(entry, 2), count = word(entry + 4, 4);
    if (tag != 279 && tag != 325)
      continue;
    // Type 3 is SHORT with two bytes per value; any other type is taken as LONG with four.
    const std::size_t size = word(entry + 2, 2) == 3 ? 2 : 4;
    // Values that fit in four bytes stand in the entry itself, otherwise the entry holds their
    // offset. Five SHORT counts take 10 bytes, so entry 2 lies 4 bytes after that offset.
    const std::size_t at =
        (count * size <= 4 ? entry + 8 : word(entry + 8, 4)) + size * index;
    // The sum is made in a signed type so that a negative change works: 960 with -100 becomes 860.
    // Only the count is rewritten; the strip data and offsets stay where they are. The result must
    // fit the entry's size, as higher bytes are dropped.
    const std::uint32_t v = std::uint32_t(long(word(at, size)) + change);
    for (std::size_t i = 0; i < size; ++i)
      tiff[at + i] = (unsigned char)(v >> (8 * i));
  }
  return tiff;
}

} // namespace

// An uncompressed strip or tile whose byte count is lower than its rows
// need would be decoded from the wrong bytes: refused, naming it; a count
// higher than needed is harmless.
TEST_F(Cli, ShortUncompressedTiffStripsRefused) {
  // The sizes in the messages follow from 40 x 36 pixels of 3 bytes: a strip of 8 rows needs 40 x
  // 3 x 8 = 960 bytes, the last one of 4 rows 480, a strip of one plane 40 x 8 = 320, and a tile
  // 16 x 16 x 3 = 768.
  const PngData picture = png8(40, 36, 3, 12);
  const std::vector<unsigned char> expected = reference(picture);
  // The index counts from 0 and the messages from 1. Index 7 with planes is the third strip of the
  // second plane, hence strip 8 with rows 17 to 24. Nine tiles cover the picture, so index 8 is
  // the last.
  const struct {
    const char *name;
    bool tiled, planes;
    int index;
    long change;
    const char *message; // "" when it is read
  } cases[] = {
      {"strips", false, false, 2, -100,
       "damaged strips: strip 3 of 5 (rows 17 to 24) holds 860 bytes where "
       "its rows need 960"},
      {"last-strip", false, false, 4, -1,
       "damaged strips: strip 5 of 5 (rows 33 to 36) holds 479 bytes where "
       "its rows need 480"},
      {"planes", false, true, 7, -10,
       "damaged strips: strip 8 of 15 (rows 17 to 24) holds 310 bytes where "
       "its rows need 320"},
      {"tiles", true, false, 2, -100,
       "damaged tiles: tile 3 of 9 holds 668 bytes where its pixels need 768"},
      {"strips-longer", false, false, 2, 100, ""},
      {"tiles-longer", true, false, 8, 100, ""},
  };
  for (const auto &c : cases) {
    const std::string name = std::string(c.name) + ".tif";
    write_tiff_fixture(path(name), picture, c.tiled, c.planes);
    // The file must first be read correctly as written, so that a refusal afterwards can only come
    // from the changed byte count.
    ASSERT_EQ(run({"--quiet", path(name), path("out.png")}).status, 0)
        << c.name;
    EXPECT_TRUE(read_png(path("out.png")).bytes == expected) << c.name;
    // Without this, the output of the successful run would still be there when the refused run is
    // checked for having written nothing.
    unlink(path("out.png").c_str());
    const Bytes edited =
        with_byte_count(read_file(path(name)), c.index, c.change);
    write_file(path(name), edited);
    const Result r = run({"--quiet", path(name), path("out.png")});
    EXPECT_EQ(r.out, "");
    if (*c.message) {
      EXPECT_EQ(r.status, 1) << c.name;
      // The closing bracket is part of the text looked for, so the message must end where the
      // table says, with no further warning added.
      EXPECT_NE(r.err.find(name + ": cannot be read (" + c.message + ")"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(read_file(path("out.png")).empty()) << c.name;
      EXPECT_EQ(run({"--quiet", "--in-place", path(name), path(name)}).status,
                1);
      EXPECT_TRUE(read_file(path(name)) == edited) << c.name;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_TRUE(read_png(path("out.png")).bytes == expected) << c.name;
    }
    unlink(path("out.png").c_str());
  }
}

// PBM/PGM/PPM/PFM headers are checked before decoding; a file too short for
// its samples is refused at once, ASCII samples are counted.
TEST_F(Cli, PnmHeadersAndSamplesChecked) {
  PngData grey = png8(3, 2, 1, 4);
  write_png(path("grey.png"), grey);
  // The PNG and the PNM forms hold the same six samples, so the tool's own result for the PNG is
  // what both PNM forms must give.
  ASSERT_EQ(run({"--quiet", path("grey.png"), path("grey-out.png")}).status, 0);
  const Bytes expected = read_png(path("grey-out.png")).bytes;
  std::string ascii = "P2\n# a comment\n3 2\n255\n";
  for (unsigned char b : grey.bytes)
    ascii += std::to_string(b) + " ";
  // One white space character ends the header and the samples follow at once as raw bytes; a
  // second one would count as a sample.
  const std::string binary =
      "P5 3 2 255\n" + std::string(grey.bytes.begin(), grey.bytes.end());
  // A negative scale means little-endian samples, so the four bytes read as 0x3f000000. The length
  // is given because the string would otherwise end at the first NUL.
  const std::string pfm_one =
      std::string("Pf\n1 1\n-1.0\n") + std::string("\0\0\0\x3f", 4); // 0.5
  // ASCII samples need a digit each and a separator between them, 2n - 1 bytes for n samples:
  // 17999999 for 9000000, and 11 for 6. P1 digits may touch, so 3 samples need 3 bytes. P4 packs 8
  // pixels in a byte, so 9 need 2, and a maxval above 255 takes 2 bytes per sample. The extra
  // blanks in some ASCII cases get them past this size check, so that the samples themselves are
  // examined.
  const struct {
    std::string text, message; // "" when it is read
  } cases[] = {
      {ascii, ""},
      {binary, ""},
      {pfm_one, ""},
      // 23 bytes claiming 3000 x 3000 samples.
      {"P2\n3000 3000\n255\n1 2 3\n",
       "the header claims 3000 x 3000 x 1 samples, which need at least "
       "17999999 bytes; the file has 6 after the header"},
      {ascii.substr(0, ascii.size() - 4),
       "the file ends after 5 of its 6 samples (3 x 2 x 1 samples)"},
      {"P2 3 2 255\n1 2 3 4\n",
       "the header claims 3 x 2 x 1 samples, which need at least 11 bytes"},
      {"P3 2 1 255\n1 2 3 4 5       \n",
       "the file ends after 5 of its 6 samples (2 x 1 x 3 samples)"},
      {"P2 2 1 255\n1 x   \n", "sample 2 is not a whole number"},
      {"P2 2 1 100\n1 101 \n", "sample 2 is above the maxval 100"},
      {binary.substr(0, binary.size() - 1),
       "which need 6 bytes; the file has 5 after the header"},
      {"P5 2 1 65535\n\1\2\3", "which need 4 bytes; the file has 3"},
      {"P6 1 1 255\n", "which need 3 bytes; the file has 0"},
      {"P4 9 1\n\xff", "which need 2 bytes; the file has 1"},
      {"P1 3 1\n01", "which need at least 3 bytes; the file has 2"},
      {"P2 0 1 255\n1\n", "the header's width is '0'; it must be a whole "
                          "number from 1 to 10000000"},
      {"P2 1 nan 255\n1\n", "the header's height is 'nan'"},
      {"P2 1e30 1 255\n1\n", "the header's width is '1e30'"},
      {"P2 -1 1 255\n1\n", "the header's width is '-1'"},
      {"P2 99999999999 1 255\n1\n", "the header's width is '99999999999'"},
      {"P2 1 1 0\n1\n", "the header's maxval is '0'; it must be a whole "
                        "number from 1 to 65535"},
      {"P2 1 1 -1\n1\n", "the header's maxval is '-1'"},
      {"P2 1 1 65536\n1\n", "the header's maxval is '65536'"},
      {"P2 1 1 4294967296\n1\n", "the header's maxval is '4294967296'"},
      {"P2 1 1", "the header ends before its maxval"},
      {std::string("Pf 1 1 0\n\0\0\0\0", 13),
       "the header's scale is '0'; it must be a finite number other than 0"},
      {std::string("Pf 1 1 nan\n\0\0\0\0", 15), "the header's scale is 'nan'"},
      {std::string("Pf 1 1 -inf\n\0\0\0\0", 16),
       "the header's scale is '-inf'"},
      {std::string("Pf 1 1 abc\n\0\0\0\0", 15), "the header's scale is 'abc'"},
  };
  int index = 0;
  for (const auto &c : cases) {
    const std::string name = "case" + std::to_string(index++) + ".pnm";
    write_file(path(name), text_bytes(c.text));
    const Result r = run({"--quiet", path(name), path("out.png")});
    EXPECT_EQ(r.out, "");
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.err, "");
      // The single PFM sample has no counterpart in the grey picture, so for it only the status
      // and the silence are checked.
      if (c.text != pfm_one) {
        EXPECT_TRUE(read_png(path("out.png")).bytes == expected) << name;
      }
    } else {
      EXPECT_EQ(r.status, 1) << name << ": " << c.message;
      EXPECT_NE(r.err.find(name + ": cannot be read ("), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(read_file(path("out.png")).empty()) << name;
    }
    // A readable case leaves an output that would make the next refused case fail its check for an
    // empty one.
    unlink(path("out.png").c_str());
  }
}

// A NaN, an infinity or a sample beyond the magnitude limit (where the
// filter's squares overflow) would spread through the filter: the file is
// refused before filtering, with the count and the first one's place.
TEST_F(Cli, NonFiniteSamplesRefused) {
  std::vector<float> samples(20 * 10, 0.25f);
  // Copied before the special values go in, so each file has only its own kind of bad sample.
  std::vector<float> big = samples;
  samples[3] = NAN;
  samples[50] = INFINITY;
  samples[51] = -INFINITY;
  save_float_tiff(path("in.tif"), 20, 10, samples);
  // Index 25 in rows of 20 is row 1, column 5, the place the message must name. Index 27 holds the
  // smallest float above the limit and index 28 the limit itself, so a count of 3 shows that the
  // limit is included in the allowed range.
  big[25] = 1e30f;
  big[26] = -1e30f;
  big[27] = std::nextafter(float(SHOCK_MAX_MAGNITUDE), INFINITY);
  big[28] = float(SHOCK_MAX_MAGNITUDE); // allowed
  save_float_tiff(path("big.tif"), 20, 10, big);
  // The scale of -1 declares little-endian samples, while the floats are appended in the machine's
  // own byte order, so the two agree only on a little-endian machine.
  std::string pfm = "Pf 2 1 -1\n";
  const float values[2] = {0.5f, NAN};
  pfm.append(reinterpret_cast<const char *>(values), sizeof values);
  write_file(path("in.pfm"), text_bytes(pfm));
  {
    // The inner block ends the life of the OutputFile, which completes and closes the file before
    // the tool reads it.
    Imf::Header header(20, 10);
    header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    Imf::OutputFile exr(path("in.exr").c_str(), header);
    Imf::FrameBuffer fb;
    // The two strides place pixel (x, y) at 4x + 80y bytes from the start. These are the samples
    // written to in.tif, so both files must report the same counts and the same first place.
    fb.insert("Y",
              Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(samples.data()),
                         sizeof(float), 20 * sizeof(float)));
    exr.setFrameBuffer(fb);
    exr.writePixels(10);
  }
  const struct {
    const char *name, *message;
  } cases[] = {
      {"in.tif",
       "in.tif: samples that are NaN, infinite or too large: 3 of 200 (1 NaN, "
       "2 infinite, 0 beyond 1e+15; the first at row 0, column 3, channel 0); "
       "only finite samples from -1e+15 to 1e+15 can be filtered"},
      {"in.pfm",
       "in.pfm: samples that are NaN, infinite or too large: 1 of 2 (1 NaN, 0 "
       "infinite, 0 beyond 1e+15; the first at row 0, column 1, channel 0)"},
      {"in.exr",
       "in.exr: samples that are NaN, infinite or too large: 3 of 200 (1 NaN, "
       "2 infinite, 0 beyond 1e+15; the first at row 0, column 3, channel 0)"},
      {"big.tif",
       "big.tif: samples that are NaN, infinite or too large: 3 of 200 (0 "
       "NaN, 0 infinite, 3 beyond 1e+15; the first at row 1, column 5, "
       "channel 0)"},
  };
  for (const auto &c : cases) {
    // Float TIFF and EXR could both store such values, so the refusal has to come from the samples
    // read and not from the output format. No run here may succeed, so there is no output to
    // remove between runs.
    for (const char *out : {"out.tif", "out.exr"}) {
      const Result r = run({"--quiet", path(c.name), path(out)});
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(read_file(path(out)).empty()) << out;
    }
  }
}
