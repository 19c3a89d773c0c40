/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Preloaded into shock-filter by its tests: a file system without unnamed
   temporary files, as some network and FUSE file systems are. Every open
   with O_TMPFILE fails with EOPNOTSUPP; other opens are passed on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int (*next)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  return next(dirfd, path, flags, mode);
}
