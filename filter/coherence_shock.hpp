// SPDX-License-Identifier: GPL-3.0-or-later
// The coherence-enhancing shock filter: the library's public entry points.
//
// Four functions, one for each pair of choices:
//
//                      float samples          interleaved 8-bit buffer
//   fast path          fast_filter_floats     fast_filter_bytes
//   plain reference    plain_filter_floats    plain_filter_bytes
//
// (each name ends in _in_place; the float ones take a plain pointer or a
// FloatImage). Both paths give the same results, bit for bit, on any
// machine and with any number of threads. The fast path is the one to use;
// the plain one computes each stage over the whole image with one routine
// per stage, is many times slower, and is there to check the fast one
// against.
//
// Every function filters in place: the results are written over the
// samples it was given, in their own storage. To keep the original, filter
// a copy (image.copy()). None of them prints anything. At the end, the
// entries that filter one tile of a larger image exactly from its window.
//
// This header needs only the standard library: the entries over plain
// pointers are enough to use the filter. FloatImage is the core's own image
// type; a program that uses it includes "image/image.hpp" (which needs
// Boost's headers) as well.
#ifndef COHERENCE_SHOCK_HPP
#define COHERENCE_SHOCK_HPP

#include "filter/settings.h"
#include "filter/shock_api.h"

#include <vector>

namespace vorn {
template <typename T> class Image;
}

// The functions marked SHOCK_API are the library's interface, exported from
// it; the library hides everything else.
namespace coherence_shock {

// Interleaved, row-major float samples, 0 to 1 for black to white, in any
// number of channels (Settings::steer_channels says which steer the filter).
typedef vorn::Image<float> FloatImage;

// The filter's settings, with the plug-in's defaults: sigma, the noise
// scale; rho, the integration scale; time, the evolution time;
// link_channels, whether red, green and blue move together (colour images
// only). Their allowed ranges are the min and max of the shock_settings
// table (filter/settings.h); shock_check_settings tells whether values are
// allowed and why not.
//
// steer_channels: how many of the first channels steer the filter (the
// structure tensor and the second derivative sum over them; every channel
// moves by its own upwind step either way). 0, the default, takes the rule
// of the channel count: the first three of one to four channels (a fourth,
// alpha, never steers), and every channel of five or more. To steer by
// another set of channels, move them to the front first. Link channels
// steers by the luma of red, green and blue: it takes images of one to four
// channels and no steer_channels.
struct Settings {
  double sigma = shock_settings[SHOCK_SIGMA].default_value;
  double rho = shock_settings[SHOCK_RHO].default_value;
  double time = shock_settings[SHOCK_TIME].default_value;
  bool link_channels = shock_switches[SHOCK_LINK_CHANNELS].default_value != 0;
  int steer_channels = 0;
};

// Called on the thread that called the filter with the fraction done, rising
// from 0 and ending with 1, and the user pointer given with it. It must not
// throw.
typedef void (*ProgressFn)(double fraction, void *user);

// The fast path on float samples. threads 0 means one per core; the result
// does not depend on the number.
// Throws std::invalid_argument (naming the setting and what is allowed) for
// bad settings, leaving the image as it was; std::bad_alloc when the working
// memory (one further image) cannot be had.
SHOCK_API void fast_filter_floats_in_place(FloatImage &image,
                                           const Settings &settings,
                                           ProgressFn progress = nullptr,
                                           void *user = nullptr,
                                           int threads = 0);

// The fast path on width x height pixels of channels interleaved bytes each
// (rows without padding). Each byte b is filtered as b / 255 and the result
// s stored as 255 * s truncated: the bytes of the GIMP plug-in's 8-bit path.
// Throws std::invalid_argument for bad settings or sizes (the buffer is then
// untouched) and std::bad_alloc as above (one float image of working
// memory).
SHOCK_API void fast_filter_bytes_in_place(unsigned char *pixels, int width,
                                          int height, int channels,
                                          const Settings &settings,
                                          ProgressFn progress = nullptr,
                                          void *user = nullptr,
                                          int threads = 0);

// The fast path on width x height pixels of channels interleaved float
// samples each (rows without padding), in the caller's own storage.
// Throws as fast_filter_bytes_in_place, leaving the samples as they were.
SHOCK_API void fast_filter_floats_in_place(float *samples, int width,
                                           int height, int channels,
                                           const Settings &settings,
                                           ProgressFn progress = nullptr,
                                           void *user = nullptr,
                                           int threads = 0);

// The plain reference twins of the three above, on one thread.
SHOCK_API void plain_filter_floats_in_place(FloatImage &image,
                                            const Settings &settings,
                                            ProgressFn progress = nullptr,
                                            void *user = nullptr);
SHOCK_API void plain_filter_bytes_in_place(unsigned char *pixels, int width,
                                           int height, int channels,
                                           const Settings &settings,
                                           ProgressFn progress = nullptr,
                                           void *user = nullptr);
SHOCK_API void plain_filter_floats_in_place(float *samples, int width,
                                            int height, int channels,
                                            const Settings &settings,
                                            ProgressFn progress = nullptr,
                                            void *user = nullptr);

// A progress function that can stop the run: called like ProgressFn, on
// the calling thread before each step and at the end (and, where the entry
// says so, every few rows within a step), and its answer says whether to go
// on. Returning false stops the run (an interrupt key, a closed window).
// It must not throw.
typedef bool (*GoOnFn)(double fraction, void *user);

// fast_filter_bytes_in_place and fast_filter_floats_in_place with a
// progress function that can stop them (go_on may be null: the run then
// never stops). They return true when the image was filtered and false
// when go_on asked to stop. Settings, sizes and errors as for the entries
// above.
//
// The bytes entry also asks go_on within each step, so a run stops within a
// fraction of a step; the bytes are then as they were. The floats entry
// asks before each step, and a stopped run leaves the samples holding the
// result of the steps done so far; with within_steps it asks within steps
// too, and a stop leaves the samples part-way through a step (for callers
// that filter a copy and drop it when stopped).
SHOCK_API bool fast_filter_bytes_stoppable(unsigned char *pixels, int width,
                                           int height, int channels,
                                           const Settings &settings,
                                           GoOnFn go_on, void *user,
                                           int threads = 0);
SHOCK_API bool fast_filter_floats_stoppable(float *samples, int width,
                                            int height, int channels,
                                            const Settings &settings,
                                            GoOnFn go_on, void *user,
                                            int threads = 0,
                                            bool within_steps = false);

// The number of threads that threads stands for in the fast entries: itself
// when above 0, otherwise one per core (at least 1).
SHOCK_API int thread_count(int threads = 0);

// The steps that a run of time takes: steps steps of dt each, at most 0.5,
// that make up time (time 8: 16 steps of 0.5; a time of 0 or less runs no
// step, and dt is then meaningless). Throws std::invalid_argument for a
// time the settings table does not allow.
struct StepPlan {
  int steps;
  double dt;
};
SHOCK_API StepPlan step_plan(double time);

// Tiles. A change travels at most shock_reach(sigma, rho, time) pixels
// during a run, and the filter mirrors only at an image's own edges, so a
// tile filtered together with that margin around it (cut at the image's
// edges) comes out exactly as the same pixels of the whole image do. An
// image larger than memory, or spread over many machines, is filtered tile
// by tile this way and assembled without a seam.

// A rectangle of pixels; x, y is its top-left corner.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A tile of an image of image_width x image_height pixels and the window
// around it that has to be filtered to give the tile exactly.
struct Tile {
  Rect tile;
  Rect window;
  int image_width = 0;
  int image_height = 0;
};

// The window of tile in an image of image_width x image_height pixels: the
// tile grown by shock_reach on every side, cut at the image's edges.
// Throws std::invalid_argument for bad settings, or for a tile that is
// empty or not inside the image.
SHOCK_API Rect tile_window(const Rect &tile, int image_width, int image_height,
                           const Settings &settings);

// An image cut into tiles of tile_width x tile_height pixels (those of the
// last column and row smaller where the sides do not divide), row by row
// from the top left, each with its window. Throws std::invalid_argument as
// tile_window does, or for a tile size below 1.
SHOCK_API std::vector<Tile> plan_tiles(int image_width, int image_height,
                                       int tile_width, int tile_height,
                                       const Settings &settings);

// Filters a tile from its window's pixels: window_pixels holds
// tile.window.width x tile.window.height pixels of channels interleaved
// bytes (rows without padding), as they are in the whole image, and is not
// changed; tile_out receives tile.tile.width x tile.tile.height pixels,
// exactly what fast_filter_bytes_in_place gives there on the whole image.
// The window must hold the one tile_window gives for the same settings and
// lie in the image (a window short of the reach is refused with
// std::invalid_argument, since it would give wrong pixels). Throws as
// fast_filter_bytes_in_place does, leaving tile_out as it was; working
// memory: the window once as floats and once as bytes.
SHOCK_API void fast_filter_tile_bytes(const unsigned char *window_pixels,
                                      const Tile &tile, int channels,
                                      const Settings &settings,
                                      unsigned char *tile_out,
                                      ProgressFn progress = nullptr,
                                      void *user = nullptr, int threads = 0);

// The same over interleaved float samples (0 to 1 for black to white).
SHOCK_API void fast_filter_tile_floats(const float *window_samples,
                                       const Tile &tile, int channels,
                                       const Settings &settings,
                                       float *tile_out,
                                       ProgressFn progress = nullptr,
                                       void *user = nullptr, int threads = 0);

// fast_filter_tile_bytes and fast_filter_tile_floats with a progress
// function that can stop them, as fast_filter_bytes_stoppable: true when
// tile_out was written, false when go_on asked to stop (tile_out is then
// as it was, bytes or floats). Arguments and errors as above.
SHOCK_API bool fast_filter_tile_bytes_stoppable(
    const unsigned char *window_pixels, const Tile &tile, int channels,
    const Settings &settings, unsigned char *tile_out, GoOnFn go_on, void *user,
    int threads = 0);
SHOCK_API bool fast_filter_tile_floats_stoppable(const float *window_samples,
                                                 const Tile &tile, int channels,
                                                 const Settings &settings,
                                                 float *tile_out, GoOnFn go_on,
                                                 void *user, int threads = 0);

} // namespace coherence_shock

#endif
