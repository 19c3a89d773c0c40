// SPDX-License-Identifier: GPL-3.0-or-later
// The tool on OpenEXR files: layouts, sample types, colour and windows.
#include "tests/cli/cli_fixture.hpp"

namespace {

const char *const kExrNames[5][4] = {
    {}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};

// An EXR of nc channels (Y, YA, RGB, RGBA) written by the OpenEXR library:
// half or float samples, scanline or 16 x 16 tiles, the given compression.
void write_exr_fixture(const std::string &file, const Image &img, bool half_,
                       bool tiled,
                       Imf::Compression compression = Imf::ZIP_COMPRESSION) {
  const int nc = img.nchannels;
  const Imf::PixelType type = half_ ? Imf::HALF : Imf::FLOAT;
  Imf::Header header(img.width, img.height);
  header.compression() = compression;
  for (int k = 0; k < nc; ++k)
    header.channels().insert(kExrNames[nc][k], Imf::Channel(type));
  std::vector<half> halves(img.data.get(), img.data.get() + img.size());
  const std::size_t size = half_ ? sizeof(half) : sizeof(float);
  char *base = half_ ? reinterpret_cast<char *>(halves.data())
                     : reinterpret_cast<char *>(img.data.get());
  Imf::FrameBuffer fb;
  for (int k = 0; k < nc; ++k)
    fb.insert(kExrNames[nc][k], Imf::Slice(type, base + k * size, size * nc,
                                           size * nc * std::size_t(img.width)));
  if (tiled) {
    header.setTileDescription(Imf::TileDescription(16, 16, Imf::ONE_LEVEL));
    Imf::TiledOutputFile out(file.c_str(), header);
    out.setFrameBuffer(fb);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  } else {
    Imf::OutputFile out(file.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(img.height);
  }
}

// The channels of an EXR as the file stores them, its samples as floats
// and its windows.
struct ExrContents {
  std::vector<std::string> names;
  std::vector<Imf::PixelType> types;
  std::vector<float> samples; // interleaved in the order of names
  Imath::Box2i data, display;
};

ExrContents read_exr_fixture(const std::string &file) {
  Imf::InputFile in(file.c_str());
  ExrContents c;
  const Imath::Box2i dw = in.header().dataWindow();
  c.data = dw;
  c.display = in.header().displayWindow();
  const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
  for (auto i = in.header().channels().begin();
       i != in.header().channels().end(); ++i) {
    c.names.push_back(i.name());
    c.types.push_back(i.channel().type);
  }
  const std::size_t nc = c.names.size();
  c.samples.resize(std::size_t(w) * h * nc);
  Imf::FrameBuffer fb;
  float *origin = c.samples.data() - std::ptrdiff_t(dw.min.x) * nc -
                  std::ptrdiff_t(dw.min.y) * w * nc;
  for (std::size_t k = 0; k < nc; ++k)
    fb.insert(c.names[k],
              Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(origin + k),
                         sizeof(float) * nc, sizeof(float) * nc * w));
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  return c;
}

} // namespace

// Half stays half and float stays float for every layout, from scanline and
// from tiled files; the samples are the filter's on the perceptual values.
TEST_F(Cli, ExrKeepsLayoutAndSampleType) {
  const int w = 37, h = 29;
  for (int nc = 1; nc <= 4; ++nc)
    for (bool half_ : {true, false})
      for (bool tiled : {false, true}) {
        const std::string what = std::to_string(nc) + " channels, " +
                                 (half_ ? "half" : "float") +
                                 (tiled ? ", tiled" : ", scanline");
        const Image img = random_image(w, h, nc, std::uint32_t(40 + nc));
        write_exr_fixture(path("in.exr"), img, half_, tiled);
        const Result r =
            run({"--quiet", "--time", "3", path("in.exr"), path("out.exr")});
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;

        const ExrContents in = read_exr_fixture(path("in.exr"));
        const ExrContents out = read_exr_fixture(path("out.exr"));
        EXPECT_EQ(out.names, in.names) << what;
        EXPECT_EQ(out.types, in.types) << what;
        // The file lists its channels by name (A, B, G, R); the filter's
        // order is the layout's.
        Image expected(w, h, nc);
        const int colours = nc == 2 || nc == 4 ? nc - 1 : nc;
        auto column = [&](const ExrContents &c, int k) {
          return std::size_t(
              std::find(c.names.begin(), c.names.end(), kExrNames[nc][k]) -
              c.names.begin());
        };
        for (std::size_t p = 0; p < std::size_t(w) * h; ++p)
          for (int k = 0; k < nc; ++k) {
            const float v = in.samples[p * nc + column(in, k)];
            expected.data.get()[p * nc + k] = k < colours ? perceptual(v) : v;
          }
        shock_filter_image(expected, {1, 4, 3}, nullptr, nullptr, 1);
        double worst = 0;
        for (std::size_t p = 0; p < std::size_t(w) * h; ++p)
          for (int k = 0; k < nc; ++k) {
            const float e = expected.data.get()[p * nc + k];
            worst = std::max(
                worst, std::fabs(double(out.samples[p * nc + column(out, k)]) -
                                 (k < colours ? linear(e) : e)));
          }
        // Half keeps about three decimal digits.
        EXPECT_LT(worst, half_ ? 1e-3 : 1e-5) << what;
      }
}

// Files written by OpenEXR's RgbaOutputFile, luminance/chroma (Y, RY, BY)
// among them, placed off the origin: colour stays colour, read as the
// library turns it into RGB, and the data and display windows are kept.
TEST_F(Cli, ExrColourFromLuminanceChromaAndWindowsKept) {
  const int w = 40, h = 30;
  const Imath::Box2i data(Imath::V2i(-8, 12),
                          Imath::V2i(-8 + w - 1, 12 + h - 1));
  const Imath::Box2i display(Imath::V2i(-20, 0), Imath::V2i(99, 79));
  // Smooth colours with a sharp edge: the chroma of a YC file is stored at
  // half resolution.
  std::vector<Imf::Rgba> pixels(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[std::size_t(y) * w + x] =
          Imf::Rgba(0.8f * x / w, 0.1f + 0.5f * y / h, x < w / 2 ? 0.7f : 0.1f,
                    0.25f + 0.5f * x / w);
  const struct {
    const char *name;
    Imf::RgbaChannels channels;
    std::vector<std::string> written; // the output's channels, by name
  } cases[] = {
      {"yc", Imf::WRITE_YC, {"B", "G", "R"}},
      {"yca", Imf::WRITE_YCA, {"A", "B", "G", "R"}},
      {"rgb", Imf::WRITE_RGB, {"B", "G", "R"}},
      {"grey", Imf::WRITE_Y, {"Y"}},
  };
  for (const auto &c : cases) {
    const std::string in = path(std::string(c.name) + ".exr");
    {
      Imf::Header header(display, data);
      Imf::RgbaOutputFile file(in.c_str(), header, c.channels);
      file.setFrameBuffer(pixels.data() - std::ptrdiff_t(data.min.x) -
                              std::ptrdiff_t(data.min.y) * w,
                          1, std::size_t(w));
      file.writePixels(h);
    }
    // What the library reads from the file, filtered as the tool does.
    const int nc = int(c.written.size());
    Image expected(w, h, nc);
    {
      std::vector<Imf::Rgba> read(pixels.size());
      Imf::RgbaInputFile file(in.c_str());
      file.setFrameBuffer(read.data() - std::ptrdiff_t(data.min.x) -
                              std::ptrdiff_t(data.min.y) * w,
                          1, std::size_t(w));
      file.readPixels(data.min.y, data.max.y);
      for (std::size_t p = 0; p < read.size(); ++p) {
        const float rgba[4] = {read[p].r, read[p].g, read[p].b, read[p].a};
        for (int k = 0; k < nc; ++k)
          expected.data.get()[p * nc + k] =
              nc == 1 ? perceptual(read[p].g) // Y alone reads as grey
              : k < 3 ? perceptual(rgba[k])
                      : rgba[k];
      }
    }
    shock_filter_image(expected, {1, 4, 3}, nullptr, nullptr, 1);
    const std::vector<unsigned char> original = read_file(in);
    const Result r = run({"--quiet", "--time", "3", in, path("out.exr")});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const ExrContents out = read_exr_fixture(path("out.exr"));
    EXPECT_EQ(out.names, c.written) << c.name;
    EXPECT_EQ(out.data, data) << c.name;
    EXPECT_EQ(out.display, display) << c.name;
    EXPECT_EQ(out.types, std::vector<Imf::PixelType>(nc, Imf::HALF)) << c.name;
    double worst = 0;
    for (std::size_t p = 0; p < pixels.size(); ++p)
      for (int k = 0; k < nc; ++k) {
        // The file lists A, B, G, R; the filter's order is R, G, B, A.
        const int column = nc == 1 ? 0 : k < 3 ? nc - 1 - k : 0;
        const float e = expected.data.get()[p * nc + k];
        worst = std::max(worst, std::fabs(double(out.samples[p * nc + column]) -
                                          (nc > 1 && k == 3 ? e : linear(e))));
      }
    EXPECT_LT(worst, 2e-3) << c.name;
    // --in-place writes the colour file as colour, in its place.
    ASSERT_EQ(run({"--quiet", "--time", "3", "--in-place", in, in}).status, 0);
    EXPECT_NE(read_file(in), original) << c.name;
    const ExrContents again = read_exr_fixture(in);
    EXPECT_EQ(again.names, c.written) << c.name;
    EXPECT_EQ(again.data, data) << c.name;
    EXPECT_EQ(again.samples, out.samples) << c.name;
  }
  // Other formats take the data window's pixels.
  ASSERT_EQ(run({"--quiet", path("yc.exr"), path("yc.png")}).status, 0);
  const PngData png = read_png(path("yc.png"));
  EXPECT_EQ(png.width, w);
  EXPECT_EQ(png.channels, 3);
}

// A data window widened in the header beyond what the file's blocks hold
// (here to 65568 or 32769 columns) is a damaged file, not a blank image;
// so is a header claiming tiles far larger than the image.
TEST_F(Cli, ExrHeaderClaimsBeyondTheDataAreRefused) {
  const Image img = random_image(32, 24, 3, 5);
  const struct {
    const char *name;
    Imf::Compression compression;
    bool tiled;
  } kinds[] = {{"zip", Imf::ZIP_COMPRESSION, false},
               {"none", Imf::NO_COMPRESSION, false},
               {"piz", Imf::PIZ_COMPRESSION, false},
               {"tiled", Imf::ZIP_COMPRESSION, true}};
  for (const auto &kind : kinds) {
    const std::string good = path(std::string("good-") + kind.name + ".exr");
    write_exr_fixture(good, img, true, kind.tiled, kind.compression);
    ASSERT_EQ(run({"--quiet", good, path("out.exr")}).status, 0) << kind.name;
    unlink(path("out.exr").c_str());
    const std::vector<unsigned char> bytes = read_file(good);
    const std::string key = std::string("dataWindow") + '\0' + "box2i" + '\0';
    const auto at =
        std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) -
        bytes.begin() + std::ptrdiff_t(key.size()) + 4;
    for (const auto &edit : {std::make_pair(0, -65536), {8, 32768}}) {
      std::vector<unsigned char> bad = bytes;
      for (int i = 0; i < 4; ++i)
        bad[std::size_t(at + edit.first + i)] =
            (unsigned char)(std::uint32_t(edit.second) >> (8 * i));
      write_file(path("bad.exr"), bad);
      const Result r = run({"--quiet", path("bad.exr"), path("out.exr")});
      EXPECT_EQ(r.status, 1) << kind.name << " " << edit.second;
      EXPECT_NE(r.err.find("bad.exr: "), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(access(path("out.exr").c_str(), F_OK), -1) << kind.name;
    }
  }
  // Tiles claimed 11468816 rows high, which the reader would set aside
  // memory for before reading a pixel: refused from the header.
  std::vector<unsigned char> tall = read_file(path("good-tiled.exr"));
  const std::string key = std::string("tiles") + '\0' + "tiledesc" + '\0';
  const std::size_t at = std::size_t(
      std::search(tall.begin(), tall.end(), key.begin(), key.end()) -
      tall.begin() + std::ptrdiff_t(key.size()) + 4 + 4);
  for (int i = 0; i < 4; ++i)
    tall[at + std::size_t(i)] = (unsigned char)(11468816u >> (8 * i));
  write_file(path("tall.exr"), tall);
  const Result r = run({"--quiet", path("tall.exr"), path("out.exr")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tall.exr: not a readable OpenEXR file (its tiles of "
                       "16 x 11468816 pixels are larger than the image"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(access(path("out.exr").c_str(), F_OK), -1);
}
