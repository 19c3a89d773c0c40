/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The filter's entry over an interleaved 8-bit pixel buffer, filtered in
 * place, on one thread per core. */
#ifndef SHOCK_RAW_H
#define SHOCK_RAW_H

#include "filter/shock_api.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Any number of channels: the first three of one to four steer the filter
 * (a fourth, alpha, never does), every one of five or more does.
 *
 * On a bad call (a null buffer, a width or height below 1, channels below
 * 1, or above 4 with link channels, a size beyond memory, a setting outside
 * the settings table's limits) or when memory runs out, the buffer is left
 * untouched and one line saying why is written on standard error. Nothing is
 * thrown and the process is never ended. */
SHOCK_API void shock_raw(unsigned char *buffer, int width, int height,
                         int channels, double sigma, double rho, double time,
                         void (*progress)(double fraction));

/* The same, on the given number of threads (0: one per core). The result
 * does not depend on the number. */
SHOCK_API void shock_raw_threads(unsigned char *buffer, int width, int height,
                                 int channels, double sigma, double rho,
                                 double time, void (*progress)(double fraction),
                                 int threads);

/* What shock_raw_status returns. */
enum ShockStatus {
  SHOCK_STATUS_OK = 0,
  SHOCK_STATUS_NULL_BUFFER,
  SHOCK_STATUS_BAD_SIZE,
  SHOCK_STATUS_BAD_CHANNELS,
  SHOCK_STATUS_BAD_SIGMA,
  SHOCK_STATUS_BAD_RHO,
  SHOCK_STATUS_BAD_TIME,
  SHOCK_STATUS_OUT_OF_MEMORY,
  SHOCK_STATUS_INTERNAL_ERROR,
  SHOCK_STATUS_STOPPED,
  SHOCK_STATUS_BAD_TILE,
  SHOCK_STATUS_BAD_SAMPLE /* a float sample is NaN, infinite or beyond
                             SHOCK_MAX_MAGNITUDE (filter/settings.h) */
};

/* The filter for callers that need to know the outcome: 0 when the buffer
 * was filtered; otherwise a ShockStatus, with the buffer untouched. Prints
 * nothing, with or without progress. threads as for shock_raw_threads. */
SHOCK_API int shock_raw_status(unsigned char *buffer, int width, int height,
                               int channels, double sigma, double rho,
                               double time, void (*progress)(double fraction),
                               int threads);

/* A status's meaning, one line without a final newline; never NULL. */
SHOCK_API const char *shock_status_message(int status);

/* The entries for programs: every setting, progress with the caller's
 * pointer, a ShockStatus back, and nothing printed. */
typedef void (*ShockProgressCallback)(double fraction, void *user);

typedef struct {
  double sigma;
  double rho;
  double time;
  int link_channels; /* nonzero: red, green and blue move together */
} ShockOptions;

/* The settings table's defaults. */
SHOCK_API ShockOptions shock_default_options(void);

/* width x height pixels of channels interleaved bytes, filtered in place
 * (each byte b as b / 255, each result s stored as 255 * s truncated).
 * progress may be NULL; threads as for shock_raw_threads. On a status other
 * than 0 the buffer is untouched. */
SHOCK_API int shock_run_bytes(unsigned char *buffer, int width, int height,
                              int channels, const ShockOptions *options,
                              ShockProgressCallback progress, void *user,
                              int threads);

/* The same over interleaved float samples (0 to 1 for black to white).
 * Every sample must pass shock_sample_ok (filter/settings.h): a NaN, an
 * infinity or a sample beyond SHOCK_MAX_MAGNITUDE gives
 * SHOCK_STATUS_BAD_SAMPLE, the samples untouched, and
 * shock_find_bad_sample tells which one it was. */
SHOCK_API int shock_run_floats(float *samples, int width, int height,
                               int channels, const ShockOptions *options,
                               ShockProgressCallback progress, void *user,
                               int threads);

/* A progress callback that can stop the run: called like
 * ShockProgressCallback, before each step and at the end (and by the bytes
 * entry every few rows within a step); returning 0 stops the run, nonzero
 * goes on. */
typedef int (*ShockGoOnCallback)(double fraction, void *user);

/* shock_run_bytes and shock_run_floats with a callback that can stop them
 * (go_on may be NULL). A stopped run returns SHOCK_STATUS_STOPPED. The
 * bytes entry stops within a fraction of a step, and the bytes are then
 * untouched; the floats entry stops before its next step, and the float
 * samples hold the result of the steps done so far. */
SHOCK_API int shock_run_bytes_stoppable(unsigned char *buffer, int width,
                                        int height, int channels,
                                        const ShockOptions *options,
                                        ShockGoOnCallback go_on, void *user,
                                        int threads);
SHOCK_API int shock_run_floats_stoppable(float *samples, int width, int height,
                                         int channels,
                                         const ShockOptions *options,
                                         ShockGoOnCallback go_on, void *user,
                                         int threads);

/* Tiles: a change travels at most shock_reach(sigma, rho, time) pixels
 * during a run, so a tile filtered together with that margin around it (its
 * window, cut at the image's edges) comes out exactly as the same pixels of
 * the whole image do. Only the window's pixels are needed. */

/* A rectangle of pixels; x, y is its top-left corner. */
typedef struct {
  int x;
  int y;
  int width;
  int height;
} ShockRect;

/* A tile of an image of image_width x image_height pixels and the window
 * around it whose pixels are given. */
typedef struct {
  ShockRect tile;
  ShockRect window;
  int image_width;
  int image_height;
} ShockTile;

/* The window that tile needs: tile grown by shock_reach on every side, cut
 * at the image's edges, written to window. 0, or a ShockStatus (bad
 * settings; SHOCK_STATUS_BAD_TILE for a tile that is empty or not inside
 * the image) with window untouched. */
SHOCK_API int shock_tile_window(const ShockRect *tile, int image_width,
                                int image_height, const ShockOptions *options,
                                ShockRect *window);

/* Filters tile->tile from the window's pixels: window_pixels holds
 * tile->window.width x tile->window.height pixels of channels interleaved
 * bytes (rows without padding), as they are in the whole image, and is not
 * changed; tile_out receives tile->tile.width x tile->tile.height pixels,
 * exactly those of shock_run_bytes on the whole image. The window must hold
 * the one shock_tile_window gives and lie in the image
 * (SHOCK_STATUS_BAD_TILE otherwise). go_on may be NULL; a stopped run
 * returns SHOCK_STATUS_STOPPED. On any status but 0 tile_out is
 * untouched. */
SHOCK_API int shock_run_tile_bytes_stoppable(
    const unsigned char *window_pixels, const ShockTile *tile, int channels,
    const ShockOptions *options, unsigned char *tile_out,
    ShockGoOnCallback go_on, void *user, int threads);

/* The same over interleaved float samples (0 to 1 for black to white). */
SHOCK_API int shock_run_tile_floats_stoppable(
    const float *window_samples, const ShockTile *tile, int channels,
    const ShockOptions *options, float *tile_out, ShockGoOnCallback go_on,
    void *user, int threads);

/* The same over interleaved 16-bit samples, filtered as shock-filter
 * filters 16-bit files: each word w as the float w / 65535, each result s
 * stored as s * 65535 rounded to the nearest word, within 0 to 65535. */
SHOCK_API int shock_run_tile_words_stoppable(
    const unsigned short *window_words, const ShockTile *tile, int channels,
    const ShockOptions *options, unsigned short *tile_out,
    ShockGoOnCallback go_on, void *user, int threads);
/* The index of the first of count samples that shock_sample_ok refuses
 * (pixel index * channels + channel), or -1 when there is none. */
SHOCK_API long long shock_find_bad_sample(const float *samples, size_t count);

/* Float samples between linear light and the perceptual values the filter
 * works on, in place, through the sRGB transfer curve (extended to values
 * outside 0 to 1 by symmetry), exactly as shock-filter reads and writes
 * float files: pixels pixels of channels interleaved samples; with 2 or 4
 * channels the last is alpha, which stays linear. 0, or a ShockStatus with
 * the samples untouched: SHOCK_STATUS_BAD_SAMPLE when a sample fails
 * shock_sample_ok (shock_find_bad_sample tells which),
 * SHOCK_STATUS_BAD_CHANNELS for channels below 1, SHOCK_STATUS_BAD_SIZE
 * for a count beyond memory, SHOCK_STATUS_NULL_BUFFER for a NULL samples
 * with pixels above 0. So a float image in linear light is filtered as the
 * tool filters it: to perceptual, a run entry, back to linear. */
SHOCK_API int shock_floats_to_perceptual(float *samples, size_t pixels,
                                         int channels);
SHOCK_API int shock_floats_to_linear(float *samples, size_t pixels,
                                     int channels);

#ifdef __cplusplus
}
#endif

#endif
