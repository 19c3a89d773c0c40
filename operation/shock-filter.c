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
 * view does, and when a display zoomed out sweeps over the whole image,
 * neighbouring blocks are filtered together with one margin. The last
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

static gboolean
same_options (const ShockOptions *a,
              const ShockOptions *b)
{
  return a->sigma == b->sigma && a->rho == b->rho && a->time == b->time &&
         (a->link_channels != 0) == (b->link_channels != 0);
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

/* The regions filtered last, kept with the input they were filtered from:
 * a display's next request often spans a block it has just had and one it
 * has not (GEGL then asks for both again), and a block whose settings and
 * input samples (with its margin) are the same to the bit has the same
 * result. At most this many, in at most SHOCK_KEPT_BYTES (a block of 1024
 * pixels takes about 40 MB in RGB with its input; the most recent are
 * kept); a region larger than that is left to GEGL's cache alone. */
#define SHOCK_KEPT_BLOCKS 16
#define SHOCK_KEPT_BYTES  ((gsize) 256 << 20)

typedef struct
{
  GeglRectangle  block;  /* the region filtered, full size */
  GeglRectangle  area;   /* the region and its margin, as read */
  ShockOptions   options;
  const Babl    *format;
  gfloat        *input;  /* area's samples as read */
  gfloat        *output; /* the region's result */
  gsize          bytes;  /* of input and output */
} KeptBlock;

/* At most this many pixels (and at least a block) are filtered together
 * in a display's sweep: a 24-megapixel image's rows below the first in one
 * run. */
#define SHOCK_SWEEP_PIXELS ((gint64) 32 << 20)

/* The grid of blocks at full size, on the input's bounds. It is drawn
 * anew when the settings change, through the first request that follows:
 * a display asks first for the top left of what it shows, so that the view
 * starts a block and takes as few blocks (and margins) as it can. An edge
 * that would cut a sliver of less than a quarter block off the bounds is
 * left out. The grid records which blocks it has filtered, which tells a
 * display's sweep over the whole image (see sweep_region). */
typedef struct
{
  gboolean      set;
  ShockOptions  options;
  const Babl   *format;
  GeglRectangle bounds;
  gint          columns;
  gint          rows;
  gint         *x_edges; /* columns + 1 of them, the bounds' first and last */
  gint         *y_edges; /* rows + 1 */
  guint8       *done;    /* columns * rows, row by row */
  gboolean      corner;  /* it starts at the bounds' top left */
} Grid;

typedef struct
{
  GMutex     lock;
  KeptBlock *blocks[SHOCK_KEPT_BLOCKS]; /* the most recent first */
  Grid       grid;
} State;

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

static State *
state_of (GeglOperation *operation)
{
  static GMutex   first_use;
  GeglProperties *o = GEGL_PROPERTIES (operation);
  State          *state;

  g_mutex_lock (&first_use);
  if (! o->user_data)
    {
      state = g_new0 (State, 1);
      g_mutex_init (&state->lock);
      o->user_data = state;
    }
  state = o->user_data;
  g_mutex_unlock (&first_use);

  return state;
}

static void
grid_clear (Grid *grid)
{
  g_clear_pointer (&grid->x_edges, g_free);
  g_clear_pointer (&grid->y_edges, g_free);
  g_clear_pointer (&grid->done, g_free);
  grid->set = FALSE;
}

/* The edges of the cells along one axis, from start to start + length,
 * at anchor + k size, less those that would cut off a sliver; returns the
 * number of cells. */
static gint
grid_edges (gint   start,
            gint   length,
            gint   anchor,
            gint   size,
            gint **edges)
{
  gint  end   = start + length;
  gint  first = cell_start (start, anchor, size) + size;
  gint  n     = 0;
  gint *e     = g_new (gint, length / size + 3);
  gint  v;

  if (first - start < size / 4)
    first += size;
  e[n++] = start;
  for (v = first; v < end && end - v >= size / 4; v += size)
    e[n++] = v;
  e[n++] = end;
  *edges = e;
  return n - 1;
}

/* The cell along one axis that holds v, which lies within the edges. */
static gint
grid_index (const gint *edges,
            gint        cells,
            gint        v)
{
  gint i = 0;

  while (i + 1 < cells && edges[i + 1] <= v)
    i++;
  return i;
}

/* Draws the grid anew, anchored at roi's top left, unless the grid of these
 * settings, format and bounds is in place. */
static void
grid_start (Grid                *grid,
            const ShockOptions  *options,
            const Babl          *format,
            const GeglRectangle *bounds,
            gint                 size,
            const GeglRectangle *roi)
{
  gint x, y;

  if (grid->set && same_options (&grid->options, options) &&
      grid->format == format && gegl_rectangle_equal (&grid->bounds, bounds))
    return;

  grid_clear (grid);
  x = CLAMP (roi->x, bounds->x, bounds->x + bounds->width - 1);
  y = CLAMP (roi->y, bounds->y, bounds->y + bounds->height - 1);
  grid->columns = grid_edges (bounds->x, bounds->width, x, size, &grid->x_edges);
  grid->rows    = grid_edges (bounds->y, bounds->height, y, size, &grid->y_edges);
  grid->done    = g_new0 (guint8, (gsize) grid->columns * grid->rows);
  grid->corner  = x == bounds->x && y == bounds->y;
  grid->options = *options;
  grid->format  = format;
  grid->bounds  = *bounds;
  grid->set     = TRUE;
}

/* The cells from column c0 and row r0 to column c1 and row r1. */
static GeglRectangle
grid_cells (const Grid *grid,
            gint        c0,
            gint        r0,
            gint        c1,
            gint        r1)
{
  return *GEGL_RECTANGLE (grid->x_edges[c0], grid->y_edges[r0],
                          grid->x_edges[c1 + 1] - grid->x_edges[c0],
                          grid->y_edges[r1 + 1] - grid->y_edges[r0]);
}

static gboolean
grid_done (const Grid *grid,
           gint        c,
           gint        r)
{
  return grid->done[(gsize) r * grid->columns + c] != 0;
}

/* What is filtered for the cell at column c and row r. A display asks for
 * the view first, then for the rest of the image row by row from the top
 * left. A view that starts at the image's top left corner is most often
 * the whole image, zoomed out: there a cell whose row has been filtered up
 * to it from the left edge is filtered with the rest of its row, and the
 * first cell of a row under a whole filtered row with the rows below it,
 * within SHOCK_SWEEP_PIXELS; one margin then serves many blocks, and the
 * whole image shows soonest. Any other cell is filtered alone: the view's
 * own, to show soonest, and those of a sweep the view does not show, as
 * GIMP takes a new setting only between runs. */
static GeglRectangle
sweep_region (const Grid *grid,
              gint        c,
              gint        r)
{
  gint i, last;

  if (! grid->corner || grid_done (grid, c, r))
    return grid_cells (grid, c, r, c, r);

  for (i = 0; i < c && grid_done (grid, i, r); i++)
    ;
  if (c > 0 && i == c)
    {
      for (last = c;
           last + 1 < grid->columns && ! grid_done (grid, last + 1, r) &&
           (gint64) (grid->x_edges[last + 2] - grid->x_edges[c]) *
               (grid->y_edges[r + 1] - grid->y_edges[r]) <=
             SHOCK_SWEEP_PIXELS;
           last++)
        ;
      return grid_cells (grid, c, r, last, r);
    }

  if (c == 0 && r > 0)
    {
      for (i = 0; i < grid->columns && grid_done (grid, i, r - 1); i++)
        ;
      if (i == grid->columns)
        {
          for (last = r;
               last + 1 < grid->rows &&
               (gint64) grid->bounds.width *
                   (grid->y_edges[last + 2] - grid->y_edges[r]) <=
                 SHOCK_SWEEP_PIXELS;
               last++)
            ;
          return grid_cells (grid, 0, r, grid->columns - 1, last);
        }
    }

  return grid_cells (grid, c, r, c, r);
}

/* What is filtered to answer a request: the blocks it touches, with the
 * rest of a display's sweep (sweep_region), or the whole of a small input.
 * An infinite plane is filtered by the request itself; with nothing to
 * filter the request is handed on. */
static GeglRectangle
get_cached_region (GeglOperation       *operation,
                   const GeglRectangle *roi)
{
  const GeglRectangle *in_rect =
    gegl_operation_source_get_bounding_box (operation, "input");
  State               *state;
  ShockOptions         options;
  GeglRectangle        part;
  GeglRectangle        region = { 0, 0, 0, 0 };
  gint                 c0, c1, r0, r1, c, r;

  if (! in_rect)
    return region;
  if (gegl_rectangle_is_infinite_plane (in_rect) || is_nop (operation) ||
      roi->width <= 0 || roi->height <= 0)
    return *roi;
  if (whole_at_once (operation, in_rect))
    return *in_rect;
  if (! gegl_rectangle_intersect (&part, roi, in_rect))
    return *roi;

  state   = state_of (operation);
  options = options_at (operation, 0);
  g_mutex_lock (&state->lock);
  grid_start (&state->grid, &options,
              gegl_operation_get_format (operation, "output"), in_rect,
              block_size (operation), roi);
  c0 = grid_index (state->grid.x_edges, state->grid.columns, part.x);
  c1 = grid_index (state->grid.x_edges, state->grid.columns,
                   part.x + part.width - 1);
  r0 = grid_index (state->grid.y_edges, state->grid.rows, part.y);
  r1 = grid_index (state->grid.y_edges, state->grid.rows,
                   part.y + part.height - 1);
  for (r = r0; r <= r1; r++)
    for (c = c0; c <= c1; c++)
      {
        GeglRectangle unit = sweep_region (&state->grid, c, r);

        if (gegl_rectangle_is_empty (&region))
          region = unit;
        else
          gegl_rectangle_bounding_box (&region, &region, &unit);
      }
  g_mutex_unlock (&state->lock);

  return region;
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

/* Whether a kept region holds part's result, for these settings. */
static gboolean
kept_covers (const KeptBlock     *k,
             const GeglRectangle *part,
             const GeglRectangle *needed,
             const Babl          *format,
             const ShockOptions  *options)
{
  return k && k->format == format && same_options (&k->options, options) &&
         gegl_rectangle_contains (&k->block, part) &&
         gegl_rectangle_contains (&k->area, needed);
}

/* Writes part's result from a kept region that was filtered from the same
 * input under it and its margin; FALSE when none was. */
static gboolean
from_kept (GeglOperation       *operation,
           GeglBuffer          *input,
           GeglBuffer          *output,
           const GeglRectangle *part,
           const Babl          *format,
           const ShockOptions  *options)
{
  State         *state    = state_of (operation);
  gint           channels = babl_format_get_n_components (format);
  GeglRectangle  needed   =
    get_required_for_output (operation, "input", part);
  gsize          row      = (gsize) needed.width * channels;
  gboolean       any      = FALSE;
  gboolean       found    = FALSE;
  gfloat        *as_read;
  gint           i, y;

  g_mutex_lock (&state->lock);
  for (i = 0; i < SHOCK_KEPT_BLOCKS && ! any; i++)
    any = kept_covers (state->blocks[i], part, &needed, format, options);
  g_mutex_unlock (&state->lock);
  if (! any)
    return FALSE;

  as_read = g_try_new (gfloat, row * needed.height);
  if (! as_read)
    return FALSE;
  gegl_buffer_get (input, &needed, 1.0, format, as_read, GEGL_AUTO_ROWSTRIDE,
                   GEGL_ABYSS_NONE);

  g_mutex_lock (&state->lock);
  for (i = 0; i < SHOCK_KEPT_BLOCKS && ! found; i++)
    {
      KeptBlock *k = state->blocks[i];

      if (! kept_covers (k, part, &needed, format, options))
        continue;
      for (y = 0, found = TRUE; y < needed.height && found; y++)
        found = memcmp (as_read + row * y,
                        k->input + ((gsize) (needed.y - k->area.y + y) *
                                      k->area.width +
                                    (needed.x - k->area.x)) * channels,
                        row * sizeof (gfloat)) == 0;
      if (found)
        {
          gegl_buffer_set (output, part, 0, format,
                           k->output + ((gsize) (part->y - k->block.y) *
                                          k->block.width +
                                        (part->x - k->block.x)) * channels,
                           k->block.width * channels * sizeof (gfloat));
          memmove (state->blocks + 1, state->blocks, i * sizeof k);
          state->blocks[0] = k;
        }
    }
  g_mutex_unlock (&state->lock);
  g_free (as_read);

  return found;
}

/* Filters region at full size with its margin, writes its result and
 * keeps it when it is small enough. */
static gboolean
filter_region (GeglOperation       *operation,
               GeglBuffer          *input,
               GeglBuffer          *output,
               const GeglRectangle *region,
               const Babl          *format,
               const ShockOptions  *options)
{
  State         *state    = state_of (operation);
  gint           channels = babl_format_get_n_components (format);
  GeglRectangle  area     =
    get_required_for_output (operation, "input", region);
  gsize          row      = (gsize) region->width * channels;
  gsize          bytes    = ((gsize) area.width * area.height * channels +
                             row * region->height) * sizeof (gfloat);
  gboolean       keep     = bytes <= SHOCK_KEPT_BYTES;
  gfloat        *as_read  = NULL;
  gfloat        *samples;
  KeptBlock     *kept;
  gsize          total;
  gint           i, y;

  samples = filtered_area (operation, input, &area, 0, format, options,
                           keep ? &as_read : NULL);
  if (! samples)
    return FALSE;
  gegl_buffer_set (output, region, 0, format,
                   samples + ((gsize) (region->y - area.y) * area.width +
                              (region->x - area.x)) * channels,
                   area.width * channels * sizeof (gfloat));

  kept = as_read ? g_new0 (KeptBlock, 1) : NULL;
  if (kept)
    kept->output = g_try_new (gfloat, row * region->height);
  if (kept && kept->output)
    {
      for (y = 0; y < region->height; y++)
        memcpy (kept->output + row * y,
                samples + ((gsize) (region->y - area.y + y) * area.width +
                           (region->x - area.x)) * channels,
                row * sizeof (gfloat));
      kept->block   = *region;
      kept->area    = area;
      kept->options = *options;
      kept->format  = format;
      kept->input   = as_read;
      kept->bytes   = bytes;
      as_read       = NULL;

      g_mutex_lock (&state->lock);
      kept_block_free (state->blocks[SHOCK_KEPT_BLOCKS - 1]);
      memmove (state->blocks + 1, state->blocks,
               (SHOCK_KEPT_BLOCKS - 1) * sizeof kept);
      state->blocks[0] = kept;
      /* The oldest go first when the kept regions are too large. */
      for (i = 1, total = kept->bytes; i < SHOCK_KEPT_BLOCKS; i++)
        if (state->blocks[i])
          {
            total += state->blocks[i]->bytes;
            if (total > SHOCK_KEPT_BYTES)
              g_clear_pointer (&state->blocks[i], kept_block_free);
          }
      g_mutex_unlock (&state->lock);
    }
  else
    kept_block_free (kept);
  g_free (as_read);
  g_free (samples);

  return TRUE;
}

/* A request at full size, on the grid: each block from the kept regions
 * when they have it, the others filtered together with one margin when
 * they make up most of what they span, else row by row, in runs of
 * neighbouring blocks. The blocks done are recorded in the grid. */
static gboolean
process_blocks (GeglOperation       *operation,
                GeglBuffer          *input,
                GeglBuffer          *output,
                const GeglRectangle *result,
                const GeglRectangle *in_rect,
                const Babl          *format,
                const ShockOptions  *options)
{
  State         *state = state_of (operation);
  Grid          *grid  = &state->grid;
  GeglRectangle  part;
  GeglRectangle  todo_box = { 0, 0, 0, 0 };
  gint64         todo_pixels = 0;
  gint          *x_edges, *y_edges;
  guint8        *todo;
  gboolean       ok = TRUE;
  gint           c0, c1, r0, r1, columns, rows, c, r;

  if (! gegl_rectangle_intersect (&part, result, in_rect))
    return TRUE;

  g_mutex_lock (&state->lock);
  grid_start (grid, options, format, in_rect, block_size (operation), &part);
  c0      = grid_index (grid->x_edges, grid->columns, part.x);
  c1      = grid_index (grid->x_edges, grid->columns, part.x + part.width - 1);
  r0      = grid_index (grid->y_edges, grid->rows, part.y);
  r1      = grid_index (grid->y_edges, grid->rows, part.y + part.height - 1);
  columns = c1 - c0 + 1;
  rows    = r1 - r0 + 1;
  x_edges = g_memdup2 (grid->x_edges + c0, (columns + 1) * sizeof (gint));
  y_edges = g_memdup2 (grid->y_edges + r0, (rows + 1) * sizeof (gint));
  g_mutex_unlock (&state->lock);

  /* The part of each block asked for. */
  x_edges[0]       = part.x;
  y_edges[0]       = part.y;
  x_edges[columns] = part.x + part.width;
  y_edges[rows]    = part.y + part.height;

  todo = g_new0 (guint8, (gsize) columns * rows);
  for (r = 0; r < rows && ok; r++)
    for (c = 0; c < columns; c++)
      {
        GeglRectangle cell = { x_edges[c], y_edges[r],
                               x_edges[c + 1] - x_edges[c],
                               y_edges[r + 1] - y_edges[r] };

        if (from_kept (operation, input, output, &cell, format, options))
          continue;
        todo[r * columns + c] = 1;
        todo_pixels += (gint64) cell.width * cell.height;
        if (gegl_rectangle_is_empty (&todo_box))
          todo_box = cell;
        else
          gegl_rectangle_bounding_box (&todo_box, &todo_box, &cell);
      }

  if (todo_pixels * 2 >= (gint64) todo_box.width * todo_box.height)
    {
      if (todo_pixels > 0)
        ok = filter_region (operation, input, output, &todo_box, format,
                            options);
    }
  else
    for (r = 0; r < rows && ok; r++)
      for (c = 0; c < columns && ok; c++)
        if (todo[r * columns + c])
          {
            gint last = c;

            while (last + 1 < columns && todo[r * columns + last + 1])
              last++;
            ok = filter_region (operation, input, output,
                                GEGL_RECTANGLE (x_edges[c], y_edges[r],
                                                x_edges[last + 1] - x_edges[c],
                                                y_edges[r + 1] - y_edges[r]),
                                format, options);
            c = last;
          }
  g_free (todo);
  g_free (x_edges);
  g_free (y_edges);

  /* The whole blocks in the part are done, if the grid is still the one
   * they were asked on. */
  g_mutex_lock (&state->lock);
  if (ok && grid->set && same_options (&grid->options, options) &&
      grid->format == format && gegl_rectangle_equal (&grid->bounds, in_rect))
    for (r = r0; r <= r1; r++)
      for (c = c0; c <= c1; c++)
        {
          GeglRectangle cell = grid_cells (grid, c, r, c, r);

          if (gegl_rectangle_contains (&part, &cell))
            grid->done[(gsize) r * grid->columns + c] = 1;
        }
  g_mutex_unlock (&state->lock);

  return ok;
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

  if (level == 0 && in_blocks (operation, in_rect))
    return process_blocks (operation, input, output, result, in_rect, format,
                           &options);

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
  GeglProperties *o     = GEGL_PROPERTIES (object);
  State          *state = o->user_data;

  if (state)
    {
      gint i;

      for (i = 0; i < SHOCK_KEPT_BLOCKS; i++)
        kept_block_free (state->blocks[i]);
      grid_clear (&state->grid);
      g_mutex_clear (&state->lock);
      g_free (state);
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
