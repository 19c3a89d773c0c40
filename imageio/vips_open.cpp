// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/vips_open.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A source over the file; vips keeps its own copy of the descriptor.
VipsSource *source_for(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    vips_error("shock-filter", "%s", std::strerror(errno));
    return nullptr;
  }
  VipsSource *source = vips_source_new_from_descriptor(fd);
  close(fd);
  return source;
}

} // namespace

const char *vips_loader_for(const std::string &path) {
  VipsSource *source = source_for(path);
  if (!source)
    return nullptr;
  const char *loader = vips_foreign_find_load_source(source);
  g_object_unref(source);
  return loader;
}

VipsImage *vips_open(const std::string &path, VipsFailOn fail_on) {
  VipsSource *source = source_for(path);
  if (!source)
    return nullptr;
  VipsImage *im =
      vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL,
                                 "fail_on", fail_on, nullptr);
  g_object_unref(source);
  return im;
}
