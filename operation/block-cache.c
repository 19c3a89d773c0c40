/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The block cache of coherence-shock:shock-filter (see block-cache.h and
 * the operation's own comment in shock-filter.c). */

#include <string.h>

#include "block-cache.h"

/* The start of the grid cell of size that holds v, on a grid from origin. */
static gint
cell_start (gint v,
            gint origin,
            gint size)
{
  gint offset = v - origin;

  return origin + (offset >= 0 ? offset / size : -((size - 1 - offset) / size)) * size;
}

static gboolean
same_options (const ShockOptions *a,
              const ShockOptions *b)
{
  return a->sigma == b->sigma && a->rho == b->rho && a->time == b->time &&
         (a->link_channels != 0) == (b->link_channels != 0);
}

/* The part of the bounds that rect and its margin cover. */
static GeglRectangle
with_margin (const ShockRequest  *request,
             const GeglRectangle *rect)
{
  GeglRectangle wanted = { rect->x - request->margin, rect->y - request->margin,
                           rect->width + 2 * request->margin,
                           rect->height + 2 * request->margin };
  GeglRectangle needed;

  gegl_rectangle_intersect (&needed, &wanted, request->bounds);
  return needed;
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
 * run. A larger image is never swept: its view at the top left is a view
 * at 100 % (or a zoomed-out view that asks for far more than a sweep's
 * run), and a run of its rows would cost a small view minutes. */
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
  gboolean      sweeps;  /* it starts at the top left of small bounds */
} Grid;

struct _ShockCache
{
  GMutex     lock;
  KeptBlock *blocks[SHOCK_KEPT_BLOCKS]; /* the most recent first */
  Grid       grid;
};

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

static void
grid_clear (Grid *grid)
{
  g_clear_pointer (&grid->x_edges, g_free);
  g_clear_pointer (&grid->y_edges, g_free);
  g_clear_pointer (&grid->done, g_free);
  grid->set = FALSE;
}

ShockCache *
shock_cache_new (void)
{
  ShockCache *cache = g_new0 (ShockCache, 1);

  g_mutex_init (&cache->lock);
  return cache;
}

void
shock_cache_free (ShockCache *cache)
{
  gint i;

  if (! cache)
    return;
  for (i = 0; i < SHOCK_KEPT_BLOCKS; i++)
    kept_block_free (cache->blocks[i]);
  grid_clear (&cache->grid);
  g_mutex_clear (&cache->lock);
  g_free (cache);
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
  grid->sweeps  = x == bounds->x && y == bounds->y &&
                  (gint64) bounds->width * bounds->height <=
                    SHOCK_SWEEP_PIXELS;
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
 * left. A view that starts at the top left corner of an image of at most
 * SHOCK_SWEEP_PIXELS is most often the whole image, zoomed out: there a
 * cell whose row has been filtered up to it from the left edge is filtered
 * with the rest of its row, and the first cell of a row under a whole
 * filtered row with the rows below it; one margin then serves many
 * blocks, and the whole image shows soonest. Any other cell is filtered
 * alone: the view's own, to show soonest, and those of a sweep the view
 * does not show, as GIMP takes a new setting only between runs. So a
 * request costs the blocks it touches, with their margins, on a larger
 * image whatever its size. */
static GeglRectangle
sweep_region (const Grid *grid,
              gint        c,
              gint        r)
{
  gint i, last;

  if (! grid->sweeps || grid_done (grid, c, r))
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


GeglRectangle
shock_cache_region (ShockCache          *cache,
                    const ShockRequest  *request,
                    const GeglRectangle *roi)
{
  GeglRectangle part;
  GeglRectangle region = { 0, 0, 0, 0 };
  gint          c0, c1, r0, r1, c, r;

  if (! gegl_rectangle_intersect (&part, roi, request->bounds))
    return *roi;

  g_mutex_lock (&cache->lock);
  grid_start (&cache->grid, request->options, request->format,
              request->bounds, request->size, roi);
  c0 = grid_index (cache->grid.x_edges, cache->grid.columns, part.x);
  c1 = grid_index (cache->grid.x_edges, cache->grid.columns,
                   part.x + part.width - 1);
  r0 = grid_index (cache->grid.y_edges, cache->grid.rows, part.y);
  r1 = grid_index (cache->grid.y_edges, cache->grid.rows,
                   part.y + part.height - 1);
  for (r = r0; r <= r1; r++)
    for (c = c0; c <= c1; c++)
      {
        GeglRectangle unit = sweep_region (&cache->grid, c, r);

        if (gegl_rectangle_is_empty (&region))
          region = unit;
        else
          gegl_rectangle_bounding_box (&region, &region, &unit);
      }
  g_mutex_unlock (&cache->lock);

  return region;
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
from_kept (ShockCache          *cache,
           const ShockRequest  *request,
           GeglBuffer          *input,
           GeglBuffer          *output,
           const GeglRectangle *part)
{
  const Babl         *format   = request->format;
  const ShockOptions *options  = request->options;
  gint                channels = babl_format_get_n_components (format);
  GeglRectangle       needed   = with_margin (request, part);
  gsize               row      = (gsize) needed.width * channels;
  gboolean            any      = FALSE;
  gboolean            found    = FALSE;
  gfloat             *as_read;
  gint                i, y;

  g_mutex_lock (&cache->lock);
  for (i = 0; i < SHOCK_KEPT_BLOCKS && ! any; i++)
    any = kept_covers (cache->blocks[i], part, &needed, format, options);
  g_mutex_unlock (&cache->lock);
  if (! any)
    return FALSE;

  as_read = g_try_new (gfloat, row * needed.height);
  if (! as_read)
    return FALSE;
  gegl_buffer_get (input, &needed, 1.0, format, as_read, GEGL_AUTO_ROWSTRIDE,
                   GEGL_ABYSS_NONE);

  g_mutex_lock (&cache->lock);
  for (i = 0; i < SHOCK_KEPT_BLOCKS && ! found; i++)
    {
      KeptBlock *k = cache->blocks[i];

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
          memmove (cache->blocks + 1, cache->blocks, i * sizeof k);
          cache->blocks[0] = k;
        }
    }
  g_mutex_unlock (&cache->lock);
  g_free (as_read);

  return found;
}

/* Filters region at full size with its margin, writes its result and
 * keeps it when it is small enough. */
static gboolean
filter_region (ShockCache          *cache,
               const ShockRequest  *request,
               GeglBuffer          *input,
               GeglBuffer          *output,
               const GeglRectangle *region)
{
  const Babl         *format   = request->format;
  const ShockOptions *options  = request->options;
  gint                channels = babl_format_get_n_components (format);
  GeglRectangle       area     = with_margin (request, region);
  gsize               row      = (gsize) region->width * channels;
  gsize               bytes    = ((gsize) area.width * area.height * channels +
                                  row * region->height) * sizeof (gfloat);
  gboolean            keep     = bytes <= SHOCK_KEPT_BYTES;
  gfloat             *as_read  = NULL;
  gfloat             *samples;
  KeptBlock          *kept;
  gsize               total;
  gint                i, y;

  samples = request->filter (request->operation, input, &area, 0, format,
                             options, keep ? &as_read : NULL);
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

      g_mutex_lock (&cache->lock);
      kept_block_free (cache->blocks[SHOCK_KEPT_BLOCKS - 1]);
      memmove (cache->blocks + 1, cache->blocks,
               (SHOCK_KEPT_BLOCKS - 1) * sizeof kept);
      cache->blocks[0] = kept;
      /* The oldest go first when the kept regions are too large. */
      for (i = 1, total = kept->bytes; i < SHOCK_KEPT_BLOCKS; i++)
        if (cache->blocks[i])
          {
            total += cache->blocks[i]->bytes;
            if (total > SHOCK_KEPT_BYTES)
              g_clear_pointer (&cache->blocks[i], kept_block_free);
          }
      g_mutex_unlock (&cache->lock);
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
gboolean
shock_cache_process (ShockCache          *cache,
                     const ShockRequest  *request,
                     GeglBuffer          *input,
                     GeglBuffer          *output,
                     const GeglRectangle *result)
{
  const GeglRectangle *in_rect     = request->bounds;
  const Babl          *format      = request->format;
  const ShockOptions  *options     = request->options;
  Grid                *grid        = &cache->grid;
  GeglRectangle        part;
  GeglRectangle        todo_box    = { 0, 0, 0, 0 };
  gint64               todo_pixels = 0;
  gint                *x_edges, *y_edges;
  guint8              *todo;
  gboolean             ok          = TRUE;
  gint                 c0, c1, r0, r1, columns, rows, c, r;

  if (! gegl_rectangle_intersect (&part, result, in_rect))
    return TRUE;

  g_mutex_lock (&cache->lock);
  grid_start (grid, options, format, in_rect, request->size, &part);
  c0      = grid_index (grid->x_edges, grid->columns, part.x);
  c1      = grid_index (grid->x_edges, grid->columns, part.x + part.width - 1);
  r0      = grid_index (grid->y_edges, grid->rows, part.y);
  r1      = grid_index (grid->y_edges, grid->rows, part.y + part.height - 1);
  columns = c1 - c0 + 1;
  rows    = r1 - r0 + 1;
  x_edges = g_memdup2 (grid->x_edges + c0, (columns + 1) * sizeof (gint));
  y_edges = g_memdup2 (grid->y_edges + r0, (rows + 1) * sizeof (gint));
  g_mutex_unlock (&cache->lock);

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

        if (from_kept (cache, request, input, output, &cell))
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
        ok = filter_region (cache, request, input, output, &todo_box);
    }
  else
    for (r = 0; r < rows && ok; r++)
      for (c = 0; c < columns && ok; c++)
        if (todo[r * columns + c])
          {
            gint last = c;

            while (last + 1 < columns && todo[r * columns + last + 1])
              last++;
            ok = filter_region (cache, request, input, output,
                                GEGL_RECTANGLE (x_edges[c], y_edges[r],
                                                x_edges[last + 1] - x_edges[c],
                                                y_edges[r + 1] - y_edges[r]));
            c = last;
          }
  g_free (todo);
  g_free (x_edges);
  g_free (y_edges);

  /* The whole blocks in the part are done, if the grid is still the one
   * they were asked on. */
  g_mutex_lock (&cache->lock);
  if (ok && grid->set && same_options (&grid->options, options) &&
      grid->format == format && gegl_rectangle_equal (&grid->bounds, in_rect))
    for (r = r0; r <= r1; r++)
      for (c = c0; c <= c1; c++)
        {
          GeglRectangle cell = grid_cells (grid, c, r, c, r);

          if (gegl_rectangle_contains (&part, &cell))
            grid->done[(gsize) r * grid->columns + c] = 1;
        }
  g_mutex_unlock (&cache->lock);

  return ok;
}
