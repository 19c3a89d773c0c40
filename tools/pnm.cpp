// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/pnm.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

// Streams a header and the samples into a sibling file and moves it over the target only once the
// stream has closed. A failed open, write or rename throws std::runtime_error, and the last two
// also delete the temporary file.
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
    // Pushes buffered bytes out now, so that a full disk shows in the check below; the destructor
    // would swallow the error.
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
