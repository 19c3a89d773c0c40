// SPDX-License-Identifier: GPL-3.0-or-later
/* The pixel work shared by the GIMP plug-ins: GEGL buffers in and out, the
 * filter core in between. */

#include "plugin/common/shock_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "filter/coherence_shock.hpp"
#include "filter/settings.h"
#include "image/image.hpp"
#include "plugin/common/stand_in.h"

/* Pixels beyond this many around the preview are not rendered: with more a
 * render would take seconds. Within it the preview equals the result. */
static const long long preview_margin_cap = 512;

int
shock_host_channels (const Babl *format)
{
  return babl_format_get_n_components (format);
}

/* The drawable's channels as perceptual samples of the given type, in the
 * drawable's own colour space. */
static const Babl *
perceptual_format (const Babl *format,
                   const char *type)
{
  const bool  alpha = babl_format_has_alpha (format);
  const bool  rgb   = shock_host_channels (format) - (alpha ? 1 : 0) >= 3;
  std::string name  = std::string (rgb ? "R'G'B'" : "Y'") +
                      (alpha ? "A " : " ") + type;

  return babl_format_with_space (name.c_str (), format);
}

static void
no_progress (double fraction)
{
  (void) fraction;
}

/* The host's progress function, called by the core with it as user data. */
static void
relay_progress (double  fraction,
                void   *user)
{
  (*static_cast<ShockHostProgress *> (user)) (fraction);
}

/* A layer may hold samples the filter cannot take (NaN, infinities, beyond
 * SHOCK_MAX_MAGNITUDE); a plug-in cannot refuse a layer it was given, so
 * they are treated as the GEGL operation treats them: filtered as stand-ins
 * and given back their own values. */
static void
filter_floats (coherence_shock::FloatImage &image,
               const ShockSettings         &params,
               ShockHostProgress           &progress,
               int                          threads)
{
  float *samples   = image.data.get ();
  float *originals = NULL;

  if (shock_stand_in (samples, image.size (), &originals) < 0)
    throw std::bad_alloc ();
  std::unique_ptr<float, void (*) (void *)> kept (originals, std::free);

  coherence_shock::fast_filter_floats_in_place (image, params, relay_progress,
                                                &progress, threads);
  shock_restore_stood_in (samples, originals, image.size ());
}

/* Reads rect, filters it and leaves the result in the given form: bytes for
 * an 8-bit perceptual drawable (exactly shock_raw's bytes), floats
 * otherwise. Throws what the core throws. */
struct Filtered
{
  std::vector<unsigned char> bytes;
  coherence_shock::FloatImage floats { 0, 0, 0 };
};

static void
filter_rect (const ShockDrawable &drawable,
             const GeglRectangle &rect,
             const ShockSettings   &params,
             ShockHostProgress    progress,
             int                  threads,
             Filtered            &out)
{
  const int channels = shock_host_channels (drawable.format);

  std::printf ("Shocking raw filter: %f %f %f\n",
               params.sigma, params.rho, params.time);
  std::printf ("dt: %lf\n", coherence_shock::step_plan (params.time).dt);
  std::fflush (stdout);

  if (drawable.bytes)
    {
      out.bytes.resize ((size_t) rect.width * rect.height * channels);
      gegl_buffer_get (drawable.buffer, &rect, 1.0,
                       perceptual_format (drawable.format, "u8"),
                       out.bytes.data (), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      coherence_shock::fast_filter_bytes_in_place (out.bytes.data (),
                                                   rect.width, rect.height,
                                                   channels, params,
                                                   relay_progress, &progress,
                                                   threads);
    }
  else
    {
      out.floats = coherence_shock::FloatImage (rect.width, rect.height,
                                                channels);
      gegl_buffer_get (drawable.buffer, &rect, 1.0,
                       perceptual_format (drawable.format, "float"),
                       out.floats.data.get (), GEGL_AUTO_ROWSTRIDE,
                       GEGL_ABYSS_NONE);
      filter_floats (out.floats, params, progress, threads);
    }
  progress (1.0);
}

/* For tests only: with SHOCK_PLUGIN_TEST_PAUSE naming a folder, the run
 * holds after its first step until FOLDER/go exists, having made
 * FOLDER/filtering-PID: a test kills it there, as GIMP does when the user
 * cancels, however fast the machine is. */
static void
test_pause (void)
{
  static bool  held = false;
  const char  *dir  = g_getenv ("SHOCK_PLUGIN_TEST_PAUSE");

  if (held || ! dir || ! *dir)
    return;
  held = true;

  const std::string marker =
    std::string (dir) + "/filtering-" + std::to_string (getpid ());
  const int         fd     = open (marker.c_str (), O_WRONLY | O_CREAT | O_CLOEXEC,
                                   0600);

  if (fd >= 0)
    close (fd);
  while (access ((std::string (dir) + "/go").c_str (), F_OK) != 0)
    g_usleep (10000);
}

/* The final run's progress (a plug-in runs one at a time), passed on by
 * held_progress. */
static ShockHostProgress final_progress = no_progress;

static void
held_progress (double fraction)
{
  if (fraction > 0)
    test_pause ();
  final_progress (fraction);
}

const char shock_host_group_refusal[] =
  "Shock filter works on layers, not on layer groups; select a layer "
  "inside the group";
const char shock_host_indexed_refusal[] =
  "Shock filter works on RGB and grayscale layers; convert an indexed "
  "image to RGB first (Image > Mode > RGB)";

bool
shock_host_check_settings (const ShockSettings &params,
                           std::string         &error)
{
  char message[256];

  if (shock_check_settings (params.sigma, params.rho, params.time,
                            message, sizeof message))
    return true;
  error = std::string ("Shock filter: ") + message;
  return false;
}

bool
shock_host_filter (const ShockDrawable &drawable,
                   GeglBuffer          *shadow,
                   const GeglRectangle &rect,
                   const ShockSettings   &params,
                   ShockHostProgress    progress,
                   int                  threads,
                   std::string         &error)
{
  Filtered filtered;

  if (! shock_host_check_settings (params, error))
    return false;

  try
    {
      final_progress = progress ? progress : no_progress;
      filter_rect (drawable, rect, params, held_progress, threads, filtered);
    }
  catch (const std::exception &e)
    {
      error = std::string ("Shock filter failed: ") + e.what ();
      return false;
    }

  /* Written back at the drawable's own precision. */
  if (drawable.bytes)
    gegl_buffer_set (shadow, &rect, 0,
                     perceptual_format (drawable.format, "u8"),
                     filtered.bytes.data (), GEGL_AUTO_ROWSTRIDE);
  else
    gegl_buffer_set (shadow, &rect, 0,
                     perceptual_format (drawable.format, "float"),
                     filtered.floats.data.get (), GEGL_AUTO_ROWSTRIDE);
  return true;
}

/* Debugging aid: with SHOCK_PREVIEW_DUMP set, every render also writes what
 * the preview shows to that file ("x y w h channels" on a line, then the
 * 8-bit samples). */
static void
dump_preview (const std::vector<unsigned char> &pixels,
              const GeglRectangle              &visible,
              int                               channels)
{
  const char *path = g_getenv ("SHOCK_PREVIEW_DUMP");

  if (! path || ! *path)
    return;

  std::string tmp = std::string (path) + ".partial";
  FILE       *f   = std::fopen (tmp.c_str (), "wb");

  if (f)
    {
      std::fprintf (f, "%d %d %d %d %d\n", visible.x, visible.y,
                    visible.width, visible.height, channels);
      std::fwrite (pixels.data (), 1, pixels.size (), f);
      if (std::fclose (f) == 0)
        std::rename (tmp.c_str (), path);
    }
}

bool
shock_host_render_preview (const ShockDrawable        &drawable,
                           const GeglRectangle        &visible,
                           const GeglRectangle        &selection,
                           const ShockSettings          &params,
                           int                         threads,
                           std::vector<unsigned char> &pixels,
                           std::string                &error)
{
  const int      channels = shock_host_channels (drawable.format);
  const Babl    *u8       = perceptual_format (drawable.format, "u8");
  long long      m        = 0;
  GeglRectangle  around;
  GeglRectangle  area;
  GeglRectangle  shown;
  Filtered       filtered;
  bool           ok       = true;

  pixels.assign ((size_t) visible.width * visible.height * channels, 0);
  gegl_buffer_get (drawable.buffer, &visible, 1.0, u8, pixels.data (),
                   GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);

  if (! shock_host_check_settings (params, error))
    return false;

  /* The area filtered: what is visible plus the filter's reach, clipped to
   * the selection's box, which is what the final run filters. */
  m = std::min (shock_reach (params.sigma, params.rho, params.time),
                preview_margin_cap);
  around.x      = visible.x - (int) m;
  around.y      = visible.y - (int) m;
  around.width  = visible.width + 2 * (int) m;
  around.height = visible.height + 2 * (int) m;
  if (gegl_rectangle_intersect (&area, &around, &selection) &&
      gegl_rectangle_intersect (&shown, &visible, &area))
    {
      try
        {
          filter_rect (drawable, area, params, no_progress, threads,
                       filtered);
        }
      catch (const std::exception &e)
        {
          error = std::string ("Shock filter failed: ") + e.what ();
          ok = false;
        }

      if (ok)
        {
          const Babl *fish = drawable.bytes ? NULL :
            babl_fish (perceptual_format (drawable.format, "float"), u8);

          for (int row = shown.y; row < shown.y + shown.height; row++)
            {
              size_t from = ((size_t) (row - area.y) * area.width +
                             (shown.x - area.x)) * channels;
              unsigned char *to = pixels.data () +
                ((size_t) (row - visible.y) * visible.width +
                 (shown.x - visible.x)) * channels;

              if (drawable.bytes)
                std::memcpy (to, filtered.bytes.data () + from,
                             (size_t) shown.width * channels);
              else
                babl_process (fish, filtered.floats.data.get () + from, to,
                              shown.width);
            }
        }
    }

  dump_preview (pixels, visible, channels);
  shock_host_trace_dialog ("rendered " + shock_host_settings_text (params));
  return ok;
}

void
shock_host_trace_dialog (const std::string &state)
{
  const char *path = g_getenv ("SHOCK_DIALOG_TRACE");

  if (! path || ! *path)
    return;

  const std::string line = std::to_string (getpid ()) + " " + state + "\n";
  const int         fd   = open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                                 0600);

  if (fd < 0)
    return;
  if (write (fd, line.data (), line.size ()) < 0)
    g_printerr ("%s: %s\n", path, std::strerror (errno));
  close (fd);
}

void
shock_host_trace_values (const ShockSettings &params,
                         bool                 preview,
                         bool                 bind_rho)
{
  shock_host_trace_dialog ("values " + shock_host_settings_text (params) +
                           " preview=" + (preview ? "1" : "0") +
                           " bind=" + (bind_rho ? "1" : "0"));
}

std::string
shock_host_settings_text (const ShockSettings &params)
{
  const std::pair<const char *, double> values[] = {
    { "sigma=", params.sigma }, { " rho=", params.rho }, { " time=", params.time }
  };
  std::string text;
  char        number[G_ASCII_DTOSTR_BUF_SIZE];

  /* Whatever the locale: the tests read these. */
  for (const auto &v : values)
    text += v.first + std::string (g_ascii_formatd (number, sizeof number,
                                                    "%g", v.second));
  return text + " link=" + (params.link_channels ? "1" : "0");
}
