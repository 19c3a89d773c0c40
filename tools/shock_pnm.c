/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A small program over the library's C entries alone (filter/shock_raw.h,
 * filter/settings.h), built for Linux and, with MinGW, for Windows: reads
 * a binary PGM or PPM image (8 bits per sample), filters it, writes it and
 * prints the SHA-256 of the filtered samples, so that the Windows DLL's
 * bytes can be compared with the Linux library's.
 *
 *   shock_pnm [--sigma S] [--rho R] [--time T] [--link-channels]
 *             [--threads N] [--repeat N] INPUT.pnm OUTPUT.pnm
 *
 * --repeat N filters N copies and prints the median time of the filter
 * call. The output goes to a temporary name that replaces OUTPUT when it is
 * complete. Exit status: 0 done, 1 failed, 2 bad arguments. */
#include "filter/settings.h"
#include "filter/shock_raw.h"
#include "tools/sha256.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

typedef struct {
  int width, height, channels;
  unsigned char *bytes;
} Pnm;

static double now_seconds(void) {
#ifdef _WIN32
  LARGE_INTEGER count, rate;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&rate);
  return (double)count.QuadPart / (double)rate.QuadPart;
#else
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
#endif
}

/* One header number after white space and # comments; -1 if none. */
static long header_number(FILE *f) {
  int c = fgetc(f);
  for (;;) {
    if (c == '#')
      while (c != '\n' && c != EOF)
        c = fgetc(f);
    else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
      c = fgetc(f);
    else
      break;
  }
  long n = 0;
  int digits = 0;
  for (; c >= '0' && c <= '9' && n < 100000000; c = fgetc(f), ++digits)
    n = 10 * n + (c - '0');
  return digits ? n : -1;
}

static int read_pnm(const char *path, Pnm *image) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "%s: cannot open: %s\n", path, strerror(errno));
    return 0;
  }
  char magic[2] = {0, 0};
  const int kind = fread(magic, 1, 2, f) == 2 && magic[0] == 'P'
                       ? (magic[1] == '5'   ? 1
                          : magic[1] == '6' ? 3
                                            : 0)
                       : 0;
  const long w = kind ? header_number(f) : -1;
  const long h = w > 0 ? header_number(f) : -1;
  const long maxval = h > 0 ? header_number(f) : -1;
  int ok = 0;
  if (!kind)
    fprintf(stderr, "%s: not a binary PGM (P5) or PPM (P6) file\n", path);
  else if (w < 1 || h < 1 || w > 65535 || h > 65535 || maxval != 255)
    fprintf(stderr,
            "%s: width and height from 1 to 65535 and a maximum value of "
            "255 are allowed\n",
            path);
  else {
    const size_t n = (size_t)w * (size_t)h * (size_t)kind;
    image->bytes = malloc(n);
    if (!image->bytes)
      fprintf(stderr, "%s: out of memory for %ld x %ld pixels\n", path, w, h);
    else if (fread(image->bytes, 1, n, f) != n)
      fprintf(stderr, "%s: the file ends before its %zu samples do\n", path, n);
    else {
      image->width = (int)w;
      image->height = (int)h;
      image->channels = kind;
      ok = 1;
    }
  }
  fclose(f);
  return ok;
}

static int write_pnm(const char *path, const Pnm *image) {
  const size_t n =
      (size_t)image->width * (size_t)image->height * (size_t)image->channels;
  const size_t len = strlen(path) + 5;
  char *tmp = malloc(len);
  if (!tmp)
    return 0;
  snprintf(tmp, len, "%s.tmp", path);
  FILE *f = fopen(tmp, "wb");
  int ok = f != NULL;
  if (ok) {
    ok = fprintf(f, "P%c\n%d %d\n255\n", image->channels == 1 ? '5' : '6',
                 image->width, image->height) > 0 &&
         fwrite(image->bytes, 1, n, f) == n;
    ok = fclose(f) == 0 && ok;
  }
#ifdef _WIN32
  ok = ok && MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING) != 0;
#else
  ok = ok && rename(tmp, path) == 0;
#endif
  if (!ok) {
    fprintf(stderr, "%s: cannot write the output\n", path);
    remove(tmp);
  }
  free(tmp);
  return ok;
}

static int compare_doubles(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static int usage(void) {
  fprintf(stderr, "usage: shock_pnm [--sigma S] [--rho R] [--time T] "
                  "[--link-channels] [--threads N] [--repeat N] INPUT.pnm "
                  "OUTPUT.pnm\n");
  return 2;
}

int main(int argc, char **argv) {
  ShockOptions options = shock_default_options();
  int threads = 0, repeat = 0, i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const char *a = argv[i];
    double *setting = !strcmp(a, "--sigma")  ? &options.sigma
                      : !strcmp(a, "--rho")  ? &options.rho
                      : !strcmp(a, "--time") ? &options.time
                                             : NULL;
    if (!strcmp(a, "--link-channels"))
      options.link_channels = 1;
    else if (i + 1 >= argc)
      return usage();
    else if (setting)
      *setting = atof(argv[++i]);
    else if (!strcmp(a, "--threads"))
      threads = atoi(argv[++i]);
    else if (!strcmp(a, "--repeat"))
      repeat = atoi(argv[++i]);
    else
      return usage();
  }
  if (argc - i != 2 || threads < 0 || repeat < 0)
    return usage();
  char message[256];
  if (!shock_check_settings(options.sigma, options.rho, options.time, message,
                            sizeof message)) {
    fprintf(stderr, "shock_pnm: %s\n", message);
    return 2;
  }
  Pnm image = {0, 0, 0, NULL};
  if (!read_pnm(argv[i], &image))
    return 1;
  const size_t n =
      (size_t)image.width * (size_t)image.height * (size_t)image.channels;
  /* Timed runs on copies; the last filters the image itself. */
  double *times = repeat ? malloc(sizeof(double) * (size_t)repeat) : NULL;
  unsigned char *copy = repeat ? malloc(n) : NULL;
  for (int r = 0; r <= repeat; ++r) {
    unsigned char *target = r < repeat ? copy : image.bytes;
    if (!target || (repeat && !times)) {
      fprintf(stderr, "shock_pnm: out of memory\n");
      return 1;
    }
    if (target != image.bytes)
      memcpy(target, image.bytes, n);
    const double start = now_seconds();
    const int status =
        shock_run_bytes(target, image.width, image.height, image.channels,
                        &options, NULL, NULL, threads);
    if (status != SHOCK_STATUS_OK) {
      fprintf(stderr, "shock_pnm: %s\n", shock_status_message(status));
      return 1;
    }
    if (r < repeat)
      times[r] = now_seconds() - start;
  }
  if (!write_pnm(argv[i + 1], &image))
    return 1;
  char hex[65];
  sha256_hex(image.bytes, n, hex);
  printf("%s  %d x %d x %d\n", hex, image.width, image.height, image.channels);
  if (repeat) {
    qsort(times, (size_t)repeat, sizeof(double), compare_doubles);
    printf("filter: %.3f s (median of %d)\n", times[repeat / 2], repeat);
  }
  free(times);
  free(copy);
  free(image.bytes);
  return 0;
}
