// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageio/vips_open.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// vips maps a file source when it can (binary PPM/PGM whole, for one): the
// mapped pages then count in the process's resident memory beside what the
// memory budget plans for. A source of our own over the descriptor is read,
// never mapped, so the budget covers the reading too.
struct SourceFile {
  int fd;
};

gint64 read_source(VipsSourceCustom *, void *buffer, gint64 length,
                   void *user) {
  const int fd = static_cast<SourceFile *>(user)->fd;
  for (;;) {
    const ssize_t n = read(fd, buffer, std::size_t(length));
    if (n >= 0)
      return n;
    if (errno != EINTR) {
      vips_error("shock-filter", "%s", std::strerror(errno));
      return -1;
    }
  }
}

gint64 seek_source(VipsSourceCustom *, gint64 offset, int whence, void *user) {
  return lseek(static_cast<SourceFile *>(user)->fd, off_t(offset), whence);
}

void close_source(void *user, GClosure *) {
  SourceFile *file = static_cast<SourceFile *>(user);
  close(file->fd);
  delete file;
}

VipsSource *source_for(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    vips_error("shock-filter", "%s", std::strerror(errno));
    return nullptr;
  }
  VipsSourceCustom *source = vips_source_custom_new();
  SourceFile *file = new SourceFile{fd};
  g_signal_connect(source, "seek", G_CALLBACK(seek_source), file);
  // The last handler to go closes the file, with the source.
  g_signal_connect_data(source, "read", G_CALLBACK(read_source), file,
                        close_source, GConnectFlags(0));
  return VIPS_SOURCE(source);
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
