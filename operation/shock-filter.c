/* SPDX-License-Identifier: GPL-3.0-or-later */
/* coherence-shock:shock-filter, the coherence-enhancing shock filter as a
 * GEGL operation.
 *
 * Each step smooths the image, takes the dominant orientation of its
 * structure and erodes or dilates across it, so edges sharpen along the
 * flow of the image. A change travels at most the filter's reach
 * (shock_reach) across the whole run, and the borders are mirrored at the
 * image's edges, so a region filtered together with a margin of that reach
 * (cut at the image's edges) is exactly that region of the whole image's
 * result. A request is answered in blocks on a grid of at least
 * SHOCK_BLOCK pixels, each filtered with its margin and kept in GEGL's cache:
 * a canvas that shows part of a large image filters what it shows, and its
 * many small requests share each block's run. The grid starts where the
 * view does, and when a display zoomed out sweeps over the whole of an
 * image of up to 32 megapixels, neighbouring blocks are filtered together
 * with one margin; a request on a larger image costs the blocks it
 * touches, whatever the image's size. The last
 * regions filtered are kept with their input, so a
 * request that spans them again reruns nothing. An image so small that one
 * block and its margins would be half of it is filtered whole at once.
 * Every channel is filtered, alpha included, in perceptual
 * non-premultiplied floats; an image without alpha is filtered without one
 * (an opaque alpha would stay exactly 1 and only cost time).
 *
 * At mipmap level 0 (a render at full size, and every result a program
 * keeps) the result is exact. A render at a smaller scale (level n, which
 * a GEGL program asks for when it shows the image reduced) filters the
 * region and its margin at that scale, with sigma, rho and time divided by
 * 2^n: the same flow seen at the scale shown, for a fraction of the work.
 * A time of 0 passes the input through untouched.
 *
 * Properties: sigma, rho and evolution-time, the filter's sigma, rho and
 * time, and link-channels, which moves red, green and blue together.
 *
 * Samples that the filter cannot take (NaN, infinite, or beyond
 * SHOCK_MAX_MAGNITUDE, where its squares would overflow) cannot be refused
 * here: each is filtered as 0 (NaN, below the limit) or 1 (above) and then
 * given back its own value, so that it stays in its own pixel and moves its
 * neighbours no more than a black or white sample would
 * (plugin/common/stand_in.h, shared with the GIMP 3 plug-in). */

/* gegl-op.h includes this file again at each of its stages; the prelude
 * is read once, at the top. */
#ifndef SHOCK_FILTER_PRELUDE
#define SHOCK_FILTER_PRELUDE

#include <gegl.h>
#include <gegl-plugin.h>
#include <glib/gstdio.h>
#include <math.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "filter/settings.h"
#include "filter/shock_raw.h"
#include "plugin/common/stand_in.h"

#include "block-cache.h"

#endif

#ifdef GEGL_PROPERTIES

/* Defaults, ranges and descriptions are the settings table's: value ranges
 * are what scripts may pass, UI ranges the dialog's. */
#define SHOCK_PROPERTY(id)                                                \
  description (shock_settings[id].blurb)                                  \
  value_range (shock_settings[id].min, shock_settings[id].max)            \
  ui_range (shock_settings[id].dialog_min, shock_settings[id].dialog_max) \
  ui_digits (2)

property_double (sigma, shock_settings[SHOCK_SIGMA].label,
                 shock_settings[SHOCK_SIGMA].default_value)
  SHOCK_PROPERTY (SHOCK_SIGMA)

property_double (rho, shock_settings[SHOCK_RHO].label,
                 shock_settings[SHOCK_RHO].default_value)
  SHOCK_PROPERTY (SHOCK_RHO)

/* Not "time": GIMP's filter settings carry a "time" of their own (when they
 * were saved), and GIMP 3's editing dialog would show and apply that one,
 * 0, in place of this setting. */
property_double (evolution_time, shock_settings[SHOCK_TIME].label,
                 shock_settings[SHOCK_TIME].default_value)
  SHOCK_PROPERTY (SHOCK_TIME)

property_boolean (link_channels,
                  shock_switches[SHOCK_LINK_CHANNELS].label,
                  shock_switches[SHOCK_LINK_CHANNELS].default_value)
  description (shock_switches[SHOCK_LINK_CHANNELS].blurb)

#else

#define GEGL_OP_FILTER
#define GEGL_OP_NAME     coherence_shock_filter
#define GEGL_OP_C_SOURCE shock-filter.c

#include "gegl-op.h"

static void
prepare (GeglOperation *operation)
{
  const Babl *source = gegl_operation_get_source_format (operation, "input");
  const Babl *space  = gegl_operation_get_source_space (operation, "input");
  const Babl *format;

  gboolean grey  = FALSE;
  gboolean alpha = TRUE;

  /* Grey stays grey: an RGB image of equal channels would weigh the grey
   * three times in the structure tensor. An opaque image stays without
   * alpha: filtered, an alpha of 1 everywhere stays exactly 1, so leaving
   * it out gives the same colours for a quarter (a half, in grey) less
   * work. */
  if (source)
    {
      grey  = (babl_get_model_flags (babl_format_get_model (source)) &
               BABL_MODEL_FLAG_GRAY) != 0;
      alpha = babl_format_has_alpha (source);
    }
  if (grey)
    format = babl_format_with_space (alpha ? "Y'A float" : "Y' float", space);
  else
    format = babl_format_with_space (alpha ? "R'G'B'A float" : "R'G'B' float",
                                     space);

  gegl_operation_set_format (operation, "input", format);
  gegl_operation_set_format (operation, "output", format);
}

/* Time 0 runs no step: the output is the input itself. */
static gboolean
is_nop (GeglOperation *operation)
{
  return GEGL_PROPERTIES (operation)->evolution_time <= 0.0;
}

/* The least side of a block, in full-size pixels: the canvas of a
 * 1280 x 800 window at 100 % is one block, as the grid starts at the view,
 * and a block's margins (a few hundred pixels at the defaults) cost about
 * as much again as the block. */
#define SHOCK_BLOCK 1024

/* How far, in full-size pixels, a change travels during the whole run at
 * the operation's settings; 0 when nothing is filtered. */
static gint
reach (GeglOperation *operation)
{
  GeglProperties *o = GEGL_PROPERTIES (operation);

  if (is_nop (operation))
    return 0;
  return (gint) MIN (shock_reach (o->sigma, o->rho, o->evolution_time),
                     (long long) G_MAXINT / 4);
}

/* Blocks are at least twice the reach, so that a block's margins never
 * cost more than twice its own work over again. */
static gint
block_size (GeglOperation *operation)
{
  return MAX (SHOCK_BLOCK, MIN (2 * reach (operation), G_MAXINT / 4));
}

static GeglRectangle
grown (const GeglRectangle *rect,
       gint                 margin)
{
  return *GEGL_RECTANGLE (rect->x - margin, rect->y - margin,
                          rect->width + 2 * margin, rect->height + 2 * margin);
}

/* A finite input so small that one block and its margins would be half of
 * it or more: filtered whole at once, which costs little more than a block
 * and serves every later request. */
static gboolean
whole_at_once (GeglOperation       *operation,
               const GeglRectangle *in_rect)
{
  gint          margin = reach (operation);
  gint          size   = block_size (operation);
  GeglRectangle block  = { in_rect->x - margin, in_rect->y - margin,
                           size + 2 * margin, size + 2 * margin };
  GeglRectangle with_margin;

  gegl_rectangle_intersect (&with_margin, &block, in_rect);
  return (gint64) with_margin.width * with_margin.height * 2 >=
         (gint64) in_rect->width * in_rect->height;
}

/* Whether requests at full size are answered in blocks. */
static gboolean
in_blocks (GeglOperation       *operation,
           const GeglRectangle *in_rect)
{
  return in_rect && ! gegl_rectangle_is_infinite_plane (in_rect) &&
         ! is_nop (operation) && ! whole_at_once (operation, in_rect);
}

/* A region needs its margin of input, within the input. */
static GeglRectangle
get_required_for_output (GeglOperation       *operation,
                         const gchar         *input_pad G_GNUC_UNUSED,
                         const GeglRectangle *roi)
{
  const GeglRectangle *in_rect =
    gegl_operation_source_get_bounding_box (operation, "input");
  GeglRectangle        wanted = grown (roi, reach (operation));
  GeglRectangle        needed;

  if (! in_rect || gegl_rectangle_is_infinite_plane (in_rect))
    return wanted;
  gegl_rectangle_intersect (&needed, &wanted, in_rect);
  return needed;
}

/* GEGL hands process() rectangles in full-size coordinates together with
 * the mipmap level to render; the buffers are read and written at that
 * level in its own coordinates, 2^level times smaller. */
static GeglRectangle
at_level (const GeglRectangle *rect,
          gint                 level)
{
  const gdouble f  = (gdouble) (1 << level);
  const gint    x0 = (gint) floor (rect->x / f);
  const gint    y0 = (gint) floor (rect->y / f);
  const gint    x1 = (gint) ceil ((rect->x + rect->width) / f);
  const gint    y1 = (gint) ceil ((rect->y + rect->height) / f);

  return *GEGL_RECTANGLE (x0, y0, x1 - x0, y1 - y0);
}

/* A length of the filter at the level's scale, within what the filter
 * accepts. */
static gdouble
scaled_length (gdouble        value,
               gint           level,
               ShockSettingId id)
{
  return MAX (value / (1 << level), shock_settings[id].min);
}

/* The filter's options for a render at the level. */
static ShockOptions
options_at (GeglOperation *operation,
            gint           level)
{
  GeglProperties *o = GEGL_PROPERTIES (operation);
  ShockOptions    options;

  options.sigma         = scaled_length (o->sigma, level, SHOCK_SIGMA);
  options.rho           = scaled_length (o->rho, level, SHOCK_RHO);
  options.time          = o->evolution_time / (1 << level);
  options.link_channels = o->link_channels;
  return options;
}

static void
report_progress (double  fraction,
                 void   *data)
{
  gegl_operation_progress (GEGL_OPERATION (data), fraction, "");
}

/* The operation's block cache, made on its first use. */
static ShockCache *
cache_of (GeglOperation *operation)
{
  static GMutex   first_use;
  GeglProperties *o = GEGL_PROPERTIES (operation);
  ShockCache     *cache;

  g_mutex_lock (&first_use);
  if (! o->user_data)
    o->user_data = shock_cache_new ();
  cache = o->user_data;
  g_mutex_unlock (&first_use);

  return cache;
}

/* How many pixels the filter has run on, over every instance and level:
 * what the tests read to check that a request costs what it needs. */
G_LOCK_DEFINE_STATIC (pixels_filtered);
static gint64 pixels_filtered;

G_MODULE_EXPORT gint64 coherence_shock_pixels_filtered (void);

gint64
coherence_shock_pixels_filtered (void)
{
  gint64 n;

  G_LOCK (pixels_filtered);
  n = pixels_filtered;
  G_UNLOCK (pixels_filtered);
  return n;
}

/* Reads area (at the level's scale) of the input, filters it and returns
 * its samples, or NULL after a warning. With input_copy, also a copy of the
 * samples as read. */
static gfloat *
filtered_area (GeglOperation       *operation,
               GeglBuffer          *input,
               const GeglRectangle *area,
               gint                 level,
               const Babl          *format,
               const ShockOptions  *options,
               gfloat             **input_copy)
{
  gint    channels = babl_format_get_n_components (format);
  gsize   n        = (gsize) area->width * area->height * channels;
  gint    threads  = 0;
  gfloat *samples;
  gfloat *originals;
  gint    status;

  samples = g_try_new (gfloat, n);
  if (! samples)
    {
      g_warning ("%s: no memory for %dx%d pixels",
                 gegl_operation_get_name (operation), area->width,
                 area->height);
      return NULL;
    }

  gegl_buffer_get (input, area, 1.0 / (1 << level), format, samples,
                   GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  if (input_copy)
    *input_copy = g_try_malloc (n * sizeof (gfloat));
  if (input_copy && *input_copy)
    memcpy (*input_copy, samples, n * sizeof (gfloat));

  g_object_get (gegl_config (), "threads", &threads, NULL);
  gegl_operation_progress (operation, 0.0, "");
  G_LOCK (pixels_filtered);
  pixels_filtered += (gint64) area->width * area->height;
  G_UNLOCK (pixels_filtered);

  if (shock_stand_in (samples, n, &originals) < 0)
    {
      g_warning ("%s: no memory for %dx%d pixels",
                 gegl_operation_get_name (operation), area->width,
                 area->height);
      g_free (samples);
      if (input_copy)
        g_clear_pointer (input_copy, g_free);
      return NULL;
    }
  status = shock_run_floats (samples, area->width, area->height, channels,
                             options, report_progress, operation, threads);
  if (status != SHOCK_STATUS_OK)
    {
      g_warning ("%s: %dx%d pixels: %s",
                 gegl_operation_get_name (operation), area->width,
                 area->height, shock_status_message (status));
      free (originals);
      g_free (samples);
      if (input_copy)
        g_clear_pointer (input_copy, g_free);
      return NULL;
    }
  shock_restore_stood_in (samples, originals, n);
  free (originals);

  gegl_operation_progress (operation, 1.0, "");
  return samples;
}
/* A request at full size on in_rect, as the block cache takes it. */
static ShockRequest
request_of (GeglOperation       *operation,
            const GeglRectangle *in_rect,
            const ShockOptions  *options)
{
  ShockRequest request;

  request.operation = operation;
  request.bounds    = in_rect;
  request.format    = gegl_operation_get_format (operation, "output");
  request.options   = options;
  request.margin    = reach (operation);
  request.size      = block_size (operation);
  request.filter    = filtered_area;
  return request;
}

/* What is filtered to answer a request: the blocks it touches, with the
 * rest of a display's sweep (see block-cache.c), or the whole of a small
 * input. An infinite plane is filtered by the request itself; with nothing
 * to filter the request is handed on. */
static GeglRectangle
get_cached_region (GeglOperation       *operation,
                   const GeglRectangle *roi)
{
  const GeglRectangle *in_rect =
    gegl_operation_source_get_bounding_box (operation, "input");
  GeglRectangle        none    = { 0, 0, 0, 0 };
  ShockOptions         options;
  ShockRequest         request;

  if (! in_rect)
    return none;
  if (gegl_rectangle_is_infinite_plane (in_rect) || is_nop (operation) ||
      roi->width <= 0 || roi->height <= 0)
    return *roi;
  if (whole_at_once (operation, in_rect))
    return *in_rect;

  options = options_at (operation, 0);
  request = request_of (operation, in_rect, &options);
  return shock_cache_region (cache_of (operation), &request, roi);
}

/* For tests only: with SHOCK_OPERATION_TRACE naming a file, each process
 * appends the settings it filters with, so that a test driving the host's
 * own dialog for this operation can wait until a value typed there has
 * reached the filter (its first preview, a changed field). */
static void
trace_process (GeglOperation *operation,
               gint           level)
{
  GeglProperties *o    = GEGL_PROPERTIES (operation);
  const gchar    *path = g_getenv ("SHOCK_OPERATION_TRACE");
  gchar           sigma[G_ASCII_DTOSTR_BUF_SIZE];
  gchar           rho[G_ASCII_DTOSTR_BUF_SIZE];
  gchar           evolution[G_ASCII_DTOSTR_BUF_SIZE];
  FILE           *file;

  if (! path || ! *path || ! (file = g_fopen (path, "a")))
    return;
  fprintf (file, "processed %s %s %s level %d\n",
           g_ascii_formatd (sigma, sizeof sigma, "%g", o->sigma),
           g_ascii_formatd (rho, sizeof rho, "%g", o->rho),
           g_ascii_formatd (evolution, sizeof evolution, "%g", o->evolution_time),
           level);
  fclose (file);
}

static gboolean
process (GeglOperation       *operation,
         GeglBuffer          *input,
         GeglBuffer          *output,
         const GeglRectangle *result,
         gint                 level)
{
  const Babl          *format  = gegl_operation_get_format (operation, "output");
  gint                 channels = babl_format_get_n_components (format);
  const GeglRectangle *in_rect =
    gegl_operation_source_get_bounding_box (operation, "input");
  GeglRectangle        needed  =
    get_required_for_output (operation, "input", result);
  GeglRectangle        area    = at_level (&needed, level);
  GeglRectangle        wanted  = at_level (result, level);
  GeglRectangle        out;
  ShockOptions         options = options_at (operation, level);
  gfloat              *samples;

  if (! gegl_rectangle_intersect (&out, &area, &wanted))
    return TRUE;
  trace_process (operation, level);

  if (level == 0 && in_blocks (operation, in_rect))
    {
      ShockRequest request = request_of (operation, in_rect, &options);

      return shock_cache_process (cache_of (operation), &request, input,
                                  output, result);
    }

  samples = filtered_area (operation, input, &area, level, format, &options,
                           NULL);
  if (! samples)
    return FALSE;
  gegl_buffer_set (output, &out, level, format,
                   samples + ((gsize) (out.y - area.y) * area.width +
                              (out.x - area.x)) * channels,
                   area.width * channels * sizeof (gfloat));
  g_free (samples);

  return TRUE;
}

static void
finalize (GObject *object)
{
  GeglProperties *o = GEGL_PROPERTIES (object);

  g_clear_pointer ((ShockCache **) &o->user_data, shock_cache_free);

  G_OBJECT_CLASS (gegl_op_parent_class)->finalize (object);
}

/* Time 0 hands the input on as the output, as GEGL's own filters do when
 * their settings change nothing. */
static gboolean
operation_process (GeglOperation        *operation,
                   GeglOperationContext *context,
                   const gchar          *output_prop,
                   const GeglRectangle  *result,
                   gint                  level)
{
  GeglOperationClass *parent = GEGL_OPERATION_CLASS (gegl_op_parent_class);

  if (is_nop (operation))
    {
      gegl_operation_context_set_object (
        context, "output", gegl_operation_context_get_object (context, "input"));
      return TRUE;
    }

  return parent->process (operation, context, output_prop, result, level);
}

static void
gegl_op_class_init (GeglOpClass *klass)
{
  GeglOperationClass       *operation_class = GEGL_OPERATION_CLASS (klass);
  GeglOperationFilterClass *filter_class    = GEGL_OPERATION_FILTER_CLASS (klass);

  G_OBJECT_CLASS (klass)->finalize         = finalize;
  operation_class->prepare                 = prepare;
  operation_class->get_required_for_output = get_required_for_output;
  operation_class->get_cached_region       = get_cached_region;
  operation_class->process                 = operation_process;
  /* The core runs its own threads over each region. */
  operation_class->threaded                = FALSE;
  operation_class->want_in_place           = FALSE;
  filter_class->process                    = process;

  gegl_operation_class_set_keys (operation_class,
    "name",        "coherence-shock:shock-filter",
    "title",       "Shock filter",
    "categories",  "enhance",
    /* GIMP 3 lists the operation under this menu and label, with its own
     * filter dialog. */
    "gimp:menu-path",  "<Image>/Filters/Enhance",
    "gimp:menu-label", "Shock filter...",
    "description", "Coherence-enhancing shock filter: sharpens edges along "
                   "the flow of the image by eroding and dilating across its "
                   "dominant orientation",
    NULL);
}

#endif
