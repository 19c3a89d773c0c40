/* SPDX-License-Identifier: GPL-3.0-or-later */
/* coherence-shock:shock-filter, the coherence-enhancing shock filter as a
 * GEGL operation.
 *
 * Each step smooths the image, takes the dominant orientation of its
 * structure and erodes or dilates across it, so edges sharpen along the
 * flow of the image. A pixel's result depends on the whole image within the
 * filter's reach, and the borders are mirrored at the image's edges: the
 * operation therefore filters the whole input at once and caches the whole
 * result, so that no tiling of a request can change a pixel. Every channel
 * is filtered, alpha included, in perceptual non-premultiplied floats.
 *
 * At mipmap level 0 (a render at full size, and every result a program
 * keeps) the result is exact. A render at a smaller scale (level n, which
 * a GEGL program asks for when it shows the image reduced) filters the
 * whole input at that scale, with sigma, rho and time divided by 2^n: the
 * same flow seen at the scale shown, for a fraction of the work. A time of
 * 0 passes the input through untouched.
 *
 * Properties: sigma, rho and evolution-time, the filter's sigma, rho and
 * time, and link-channels, which moves red, green and blue together.
 *
 * Samples that are not finite (NaN or infinite) cannot be refused here:
 * each is filtered as 0 (NaN, minus infinity) or 1 (plus infinity) and
 * then given back its own value, so that it stays in its own pixel and
 * moves its neighbours no more than a black or white sample would. */

/* gegl-op.h includes this file again at each of its stages; the prelude
 * is read once, at the top. */
#ifndef SHOCK_FILTER_PRELUDE
#define SHOCK_FILTER_PRELUDE

#include <gegl.h>
#include <gegl-plugin.h>
#include <math.h>

#include <math.h>
#include <stdio.h>

#include "filter/settings.h"
#include "filter/shock_raw.h"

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

  /* Grey stays grey: an RGB image of equal channels would weigh the grey
   * three times in the structure tensor. */
  if (source &&
      babl_get_model_flags (babl_format_get_model (source)) & BABL_MODEL_FLAG_GRAY)
    format = babl_format_with_space ("Y'A float", space);
  else
    format = babl_format_with_space ("R'G'B'A float", space);

  gegl_operation_set_format (operation, "input", format);
  gegl_operation_set_format (operation, "output", format);
}

/* Time 0 runs no step: the output is the input itself. */
static gboolean
is_nop (GeglOperation *operation)
{
  return GEGL_PROPERTIES (operation)->evolution_time <= 0.0;
}

/* The whole input, or the request itself when the input is an infinite
 * plane, which cannot be filtered at once, or when nothing is filtered. */
static GeglRectangle
whole_input (GeglOperation       *operation,
             const GeglRectangle *roi)
{
  const GeglRectangle *in_rect =
    gegl_operation_source_get_bounding_box (operation, "input");

  if (! in_rect)
    return *GEGL_RECTANGLE (0, 0, 0, 0);
  if (gegl_rectangle_is_infinite_plane (in_rect) || is_nop (operation))
    return *roi;

  return *in_rect;
}

static GeglRectangle
get_required_for_output (GeglOperation       *operation,
                         const gchar         *input_pad G_GNUC_UNUSED,
                         const GeglRectangle *roi)
{
  return whole_input (operation, roi);
}

static GeglRectangle
get_cached_region (GeglOperation       *operation,
                   const GeglRectangle *roi)
{
  return whole_input (operation, roi);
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

static void
report_progress (double  fraction,
                 void   *data)
{
  gegl_operation_progress (GEGL_OPERATION (data), fraction, "");
}

/* Gives each sample that is not finite a stand-in the filter can take, 0
 * or 1, and returns how many there were; their places and values are kept
 * in a copy of the samples, which the caller frees. */
static gsize
stand_in_non_finite (gfloat  *samples,
                     gsize    n,
                     gfloat **originals)
{
  gsize count = 0;
  gsize i;

  *originals = NULL;
  for (i = 0; i < n; i++)
    if (! isfinite (samples[i]))
      {
        if (! *originals)
          *originals = g_memdup2 (samples, n * sizeof (gfloat));
        samples[i] = samples[i] > 0 ? 1.0f : 0.0f;
        count++;
      }
  return count;
}

/* Puts the samples that were not finite back in their places. */
static void
restore_non_finite (gfloat       *samples,
                    const gfloat *originals,
                    gsize         n)
{
  gsize i;

  for (i = 0; i < n; i++)
    if (! isfinite (originals[i]))
      samples[i] = originals[i];
}

static gboolean
process (GeglOperation       *operation,
         GeglBuffer          *input,
         GeglBuffer          *output,
         const GeglRectangle *result,
         gint                 level)
{
  GeglProperties *o        = GEGL_PROPERTIES (operation);
  const Babl     *format   = gegl_operation_get_format (operation, "output");
  gint            channels = babl_format_get_n_components (format);
  GeglRectangle   whole    = whole_input (operation, result);
  GeglRectangle   area     = at_level (&whole, level);
  GeglRectangle   wanted   = at_level (result, level);
  GeglRectangle   out;
  gint            threads  = 0;
  gsize           n;
  gfloat         *samples;
  gfloat         *originals;
  ShockOptions    options;
  gint            status;

  if (! gegl_rectangle_intersect (&out, &area, &wanted))
    return TRUE;

  n       = (gsize) area.width * area.height * channels;
  samples = g_try_new (gfloat, n);
  if (! samples)
    {
      g_warning ("%s: no memory for %dx%d pixels",
                 gegl_operation_get_name (operation), area.width, area.height);
      return FALSE;
    }

  gegl_buffer_get (input, &area, 1.0 / (1 << level), format, samples,
                   GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);

  g_object_get (gegl_config (), "threads", &threads, NULL);
  gegl_operation_progress (operation, 0.0, "");

  options.sigma         = scaled_length (o->sigma, level, SHOCK_SIGMA);
  options.rho           = scaled_length (o->rho, level, SHOCK_RHO);
  options.time          = o->evolution_time / (1 << level);
  options.link_channels = o->link_channels;

  stand_in_non_finite (samples, n, &originals);
  status = shock_run_floats (samples, area.width, area.height, channels,
                             &options, report_progress, operation, threads);
  if (status != SHOCK_STATUS_OK)
    {
      g_warning ("%s: %dx%d pixels: %s",
                 gegl_operation_get_name (operation), area.width, area.height,
                 shock_status_message (status));
      g_free (originals);
      g_free (samples);
      return FALSE;
    }
  if (originals)
    restore_non_finite (samples, originals, n);

  gegl_buffer_set (output, &out, level, format,
                   samples + ((gsize) (out.y - area.y) * area.width +
                              (out.x - area.x)) * channels,
                   area.width * channels * sizeof (gfloat));
  gegl_operation_progress (operation, 1.0, "");
  g_free (originals);
  g_free (samples);

  return TRUE;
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

  operation_class->prepare                 = prepare;
  operation_class->get_required_for_output = get_required_for_output;
  operation_class->get_cached_region       = get_cached_region;
  operation_class->process                 = operation_process;
  /* The core runs its own threads over the whole image. */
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
