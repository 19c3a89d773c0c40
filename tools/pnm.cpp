#include "tools/pnm.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

static int read_header_number(std::istream &in, const std::string &path) {
  int c = in.peek();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#') {
    if (c == '#')
      while (in && in.get() != '\n') {
      }
    else
      in.get();
    c = in.peek();
  }
  long value = 0;
  int digits = 0;
  while (in && in.peek() >= '0' && in.peek() <= '9' && digits < 9) {
    value = value * 10 + (in.get() - '0');
    ++digits;
  }
  if (digits == 0 || (in.peek() >= '0' && in.peek() <= '9'))
    throw std::runtime_error(path + ": malformed PNM header");
  return int(value);
}

PnmImage read_pnm(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(path + ": cannot open for reading");
  char magic[2] = {0, 0};
  in.read(magic, 2);
  PnmImage img;
  if (magic[0] == 'P' && magic[1] == '5')
    img.channels = 1;
  else if (magic[0] == 'P' && magic[1] == '6')
    img.channels = 3;
  else
    throw std::runtime_error(path + ": not a binary PGM (P5) or PPM (P6) file");
  img.width = read_header_number(in, path);
  img.height = read_header_number(in, path);
  const int maxval = read_header_number(in, path);
  if (img.width < 1 || img.height < 1 || img.width > 65535 ||
      img.height > 65535)
    throw std::runtime_error(path + ": image size must be 1 to 65535 pixels "
                                    "on each side");
  if (maxval != 255)
    throw std::runtime_error(path + ": only 8-bit PNM files (maxval 255) "
                                    "are supported");
  in.get(); // the single white-space character before the samples
  img.bytes.resize(std::size_t(img.width) * img.height * img.channels);
  in.read(reinterpret_cast<char *>(img.bytes.data()),
          std::streamsize(img.bytes.size()));
  if (std::size_t(in.gcount()) != img.bytes.size())
    throw std::runtime_error(path + ": file ends before its last sample");
  return img;
}

void write_pnm(const std::string &path, const PnmImage &image) {
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::runtime_error(tmp + ": cannot open for writing");
    out << (image.channels == 1 ? "P5" : "P6") << '\n'
        << image.width << ' ' << image.height << "\n255\n";
    out.write(reinterpret_cast<const char *>(image.bytes.data()),
              std::streamsize(image.bytes.size()));
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      throw std::runtime_error(tmp + ": write failed");
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error(path + ": cannot rename the finished file into "
                                    "place");
  }
}
