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
 * many small requests share each block's run. The last blocks filtered are
 * kept with their input, so a request that spans them again reruns nothing.
 * An image so small that one block and its margins would be half of it is
 * filtered whole at once.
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
#include <string.h>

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

/* The least side of a block, in full-size pixels: a 1280 x 800 view of a
 * large image at 100 % touches two to four of them, and a block's margins
 * (a few hundred pixels at the defaults) cost about as much again as the
 * block. */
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

/* The start of the grid cell of size that holds v, on a grid from origin. */
static gint
cell_start (gint v,
            gint origin,
            gint size)
{
  gint offset = v - origin;

  return origin + (offset >= 0 ? offset / size : -((size - 1 - offset) / size)) * size;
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

/* What is filtered to answer a request: the blocks it touches, or the
 * whole of a small input. An infinite plane is filtered by the request
 * itself; with nothing to filter the request is handed on. */
static GeglRectangle
filtered_region (GeglOperation       *operation,
                 const GeglRectangle *roi)
{
  const GeglRectangle *in_rect =
    gegl_operation_source_get_bounding_box (operation, "input");
  GeglRectangle        blocks;
  GeglRectangle        region;
  gint                 size;
  gint                 x0, y0, x1, y1;

  if (! in_rect)
    return *GEGL_RECTANGLE (0, 0, 0, 0);
  if (gegl_rectangle_is_infinite_plane (in_rect) || is_nop (operation) ||
      roi->width <= 0 || roi->height <= 0)
    return *roi;
  if (whole_at_once (operation, in_rect))
    return *in_rect;

  size = block_size (operation);
  x0 = cell_start (roi->x, in_rect->x, size);
  y0 = cell_start (roi->y, in_rect->y, size);
  x1 = cell_start (roi->x + roi->width - 1, in_rect->x, size) + size;
  y1 = cell_start (roi->y + roi->height - 1, in_rect->y, size) + size;
  gegl_rectangle_set (&blocks, x0, y0, x1 - x0, y1 - y0);
  if (! gegl_rectangle_intersect (&region, &blocks, in_rect))
    return *roi;

  return region;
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

static GeglRectangle
get_cached_region (GeglOperation       *operation,
                   const GeglRectangle *roi)
{
  return filtered_region (operation, roi);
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

/* The blocks filtered last, kept with the input they were filtered from:
 * a display's next request often spans a block it has just had and one it
 * has not (GEGL then asks for both again), and a block whose settings and
 * input samples are the same to the bit has the same result. At most this
 * many, in at most SHOCK_KEPT_BYTES (the blocks of a 12-megapixel RGB
 * image take about 400 MB with their input; the most recent are kept). */
#define SHOCK_KEPT_BLOCKS 16
#define SHOCK_KEPT_BYTES  ((gsize) 256 << 20)

typedef struct
{
  GeglRectangle  block;  /* the block, full size */
  GeglRectangle  area;   /* the block and its margin, as read */
  ShockOptions   options;
  const Babl    *format;
  gfloat        *input;  /* area's samples as read */
  gfloat        *output; /* the block's result */
  gsize          bytes;  /* of input and output */
} KeptBlock;

typedef struct
{
  GMutex     lock;
  KeptBlock *blocks[SHOCK_KEPT_BLOCKS]; /* the most recent first */
} KeptBlocks;

static void
kept_block_free (KeptBlock *kept)
{
  if (kept)
    {
      g_free (kept->input);
      g_free (kept->output);
      g_free (kept);
    }
}

static KeptBlocks *
kept_blocks (GeglOperation *operation)
{
  static GMutex   first_use;
  GeglProperties *o = GEGL_PROPERTIES (operation);
  KeptBlocks     *kept;

  g_mutex_lock (&first_use);
  if (! o->user_data)
    {
      kept = g_new0 (KeptBlocks, 1);
      g_mutex_init (&kept->lock);
      o->user_data = kept;
    }
  kept = o->user_data;
  g_mutex_unlock (&first_use);

  return kept;
}

static gboolean
same_options (const ShockOptions *a,
              const ShockOptions *b)
{
  return a->sigma == b->sigma && a->rho == b->rho && a->time == b->time &&
         (a->link_channels != 0) == (b->link_channels != 0);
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
    *input_copy = g_memdup2 (samples, n * sizeof (gfloat));

  g_object_get (gegl_config (), "threads", &threads, NULL);
  gegl_operation_progress (operation, 0.0, "");

  stand_in_non_finite (samples, n, &originals);
  status = shock_run_floats (samples, area->width, area->height, channels,
                             options, report_progress, operation, threads);
  if (status != SHOCK_STATUS_OK)
    {
      g_warning ("%s: %dx%d pixels: %s",
                 gegl_operation_get_name (operation), area->width,
                 area->height, shock_status_message (status));
      g_free (originals);
      g_free (samples);
      if (input_copy)
        g_clear_pointer (input_copy, g_free);
      return NULL;
    }
  if (originals)
    restore_non_finite (samples, originals, n);
  g_free (originals);

  gegl_operation_progress (operation, 1.0, "");
  return samples;
}

/* One block at full size: its kept result when its settings and input are
 * the same, otherwise filtered with its margin and kept. */
static gboolean
process_block (GeglOperation       *operation,
               GeglBuffer          *input,
               GeglBuffer          *output,
               const GeglRectangle *block,
               const Babl          *format,
               const ShockOptions  *options)
{
  KeptBlocks    *kept     = kept_blocks (operation);
  gint           channels = babl_format_get_n_components (format);
  GeglRectangle  area     =
    get_required_for_output (operation, "input", block);
  gsize          n        = (gsize) area.width * area.height * channels;
  gsize          row      = (gsize) block->width * channels;
  KeptBlock     *found    = NULL;
  gsize          total;
  gfloat        *samples;
  gfloat        *as_read;
  gint           i, y;

  as_read = g_try_new (gfloat, n);
  if (! as_read)
    {
      g_warning ("%s: no memory for %dx%d pixels",
                 gegl_operation_get_name (operation), area.width, area.height);
      return FALSE;
    }
  gegl_buffer_get (input, &area, 1.0, format, as_read, GEGL_AUTO_ROWSTRIDE,
                   GEGL_ABYSS_NONE);

  g_mutex_lock (&kept->lock);
  for (i = 0; i < SHOCK_KEPT_BLOCKS && ! found; i++)
    {
      KeptBlock *k = kept->blocks[i];

      if (k && gegl_rectangle_equal (&k->block, block) &&
          gegl_rectangle_equal (&k->area, &area) && k->format == format &&
          same_options (&k->options, options) &&
          memcmp (k->input, as_read, n * sizeof (gfloat)) == 0)
        {
          found = k;
          memmove (kept->blocks + 1, kept->blocks, i * sizeof found);
          kept->blocks[0] = found;
        }
    }
  if (found)
    gegl_buffer_set (output, block, 0, format, found->output,
                     GEGL_AUTO_ROWSTRIDE);
  g_mutex_unlock (&kept->lock);
  g_free (as_read);
  if (found)
    return TRUE;

  samples = filtered_area (operation, input, &area, 0, format, options,
                           &as_read);
  if (! samples)
    return FALSE;

  found          = g_new0 (KeptBlock, 1);
  found->block   = *block;
  found->area    = area;
  found->options = *options;
  found->format  = format;
  found->input   = as_read;
  found->output  = g_try_new (gfloat, row * block->height);
  if (found->output)
    {
      for (y = 0; y < block->height; y++)
        memcpy (found->output + row * y,
                samples + ((gsize) (block->y - area.y + y) * area.width +
                           (block->x - area.x)) * channels,
                row * sizeof (gfloat));
      gegl_buffer_set (output, block, 0, format, found->output,
                       GEGL_AUTO_ROWSTRIDE);

      found->bytes = (n + row * block->height) * sizeof (gfloat);
      g_mutex_lock (&kept->lock);
      kept_block_free (kept->blocks[SHOCK_KEPT_BLOCKS - 1]);
      memmove (kept->blocks + 1, kept->blocks,
               (SHOCK_KEPT_BLOCKS - 1) * sizeof found);
      kept->blocks[0] = found;
      /* The oldest go first when the kept blocks are too large; the newest
       * stays, whatever its size. */
      for (i = 1, total = found->bytes; i < SHOCK_KEPT_BLOCKS; i++)
        if (kept->blocks[i])
          {
            total += kept->blocks[i]->bytes;
            if (total > SHOCK_KEPT_BYTES)
              g_clear_pointer (&kept->blocks[i], kept_block_free);
          }
      g_mutex_unlock (&kept->lock);
    }
  else
    {
      gegl_buffer_set (output, block, 0, format,
                       samples + ((gsize) (block->y - area.y) * area.width +
                                  (block->x - area.x)) * channels,
                       area.width * channels * sizeof (gfloat));
      kept_block_free (found);
    }
  g_free (samples);

  return TRUE;
}

static gboolean
process (GeglOperation       *operation,
         GeglBuffer          *input,
         GeglBuffer          *output,
         const GeglRectangle *result,
         gint                 level)
{
  GeglProperties      *o       = GEGL_PROPERTIES (operation);
  const Babl          *format  = gegl_operation_get_format (operation, "output");
  gint                 channels = babl_format_get_n_components (format);
  const GeglRectangle *in_rect =
    gegl_operation_source_get_bounding_box (operation, "input");
  GeglRectangle        needed  =
    get_required_for_output (operation, "input", result);
  GeglRectangle        area    = at_level (&needed, level);
  GeglRectangle        wanted  = at_level (result, level);
  GeglRectangle        out;
  ShockOptions         options;
  gfloat              *samples;

  if (! gegl_rectangle_intersect (&out, &area, &wanted))
    return TRUE;

  options.sigma         = scaled_length (o->sigma, level, SHOCK_SIGMA);
  options.rho           = scaled_length (o->rho, level, SHOCK_RHO);
  options.time          = o->evolution_time / (1 << level);
  options.link_channels = o->link_channels;

  /* Blocks at full size, one by one, so that each can be kept. */
  if (level == 0 && in_rect && ! gegl_rectangle_is_infinite_plane (in_rect) &&
      ! is_nop (operation) && ! whole_at_once (operation, in_rect))
    {
      gint size = block_size (operation);
      gint x, y;

      for (y = cell_start (result->y, in_rect->y, size);
           y < result->y + result->height; y += size)
        for (x = cell_start (result->x, in_rect->x, size);
             x < result->x + result->width; x += size)
          {
            GeglRectangle cell = { x, y, size, size };
            GeglRectangle block;

            if (gegl_rectangle_intersect (&block, &cell, result) &&
                ! process_block (operation, input, output, &block, format,
                                 &options))
              return FALSE;
          }
      return TRUE;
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
  GeglProperties *o    = GEGL_PROPERTIES (object);
  KeptBlocks     *kept = o->user_data;

  if (kept)
    {
      gint i;

      for (i = 0; i < SHOCK_KEPT_BLOCKS; i++)
        kept_block_free (kept->blocks[i]);
      g_mutex_clear (&kept->lock);
      g_free (kept);
      o->user_data = NULL;
    }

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
