/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The block cache of coherence-shock:shock-filter: the grid of blocks that
 * requests at full size are answered in, the regions filtered last kept
 * with their input, and a display's sweep over the whole image. */

/* GEGL's GNU style, as the operation's source. */
/* clang-format off */
#ifndef SHOCK_BLOCK_CACHE_H
#define SHOCK_BLOCK_CACHE_H

#include <gegl.h>
#include <gegl-plugin.h>

#include "filter/shock_raw.h"

G_BEGIN_DECLS

/* Reads area (at the level's scale) of the input, filters it and returns
 * its samples, or NULL after a warning. With input_copy, also a copy of the
 * samples as read. */
typedef gfloat *(*ShockFilterArea) (GeglOperation       *operation,
                                    GeglBuffer          *input,
                                    const GeglRectangle *area,
                                    gint                 level,
                                    const Babl          *format,
                                    const ShockOptions  *options,
                                    gfloat             **input_copy);

/* A request at full size as the cache answers it. */
typedef struct
{
  GeglOperation       *operation;
  const GeglRectangle *bounds;  /* the input's, finite */
  const Babl          *format;
  const ShockOptions  *options;
  gint                 margin;  /* the filter's reach */
  gint                 size;    /* the least side of a block */
  ShockFilterArea      filter;
} ShockRequest;

typedef struct _ShockCache ShockCache;

G_GNUC_INTERNAL ShockCache   *shock_cache_new      (void);
G_GNUC_INTERNAL void          shock_cache_free     (ShockCache          *cache);

G_GNUC_INTERNAL gboolean      shock_same_options   (const ShockOptions  *a,
                                                    const ShockOptions  *b);

/* What is filtered to answer roi, which lies (in part) within the bounds:
 * the blocks it touches, with the rest of a display's sweep. */
G_GNUC_INTERNAL GeglRectangle shock_cache_region   (ShockCache          *cache,
                                                    const ShockRequest  *request,
                                                    const GeglRectangle *roi);

/* Writes result's part within the bounds to output, from the kept regions
 * or filtered on the grid. */
G_GNUC_INTERNAL gboolean      shock_cache_process  (ShockCache          *cache,
                                                    const ShockRequest  *request,
                                                    GeglBuffer          *input,
                                                    GeglBuffer          *output,
                                                    const GeglRectangle *result);

G_END_DECLS

#endif
/* clang-format on */
