// SPDX-License-Identifier: GPL-3.0-or-later
/* The pixel work that both GIMP plug-ins share: a rectangle of a drawable's
 * GEGL buffer is read, filtered by the core and written to the shadow
 * buffer, or rendered for the preview with the filter's reach of context.
 * It needs GEGL and the core only, not libgimp: the GIMP 2.10 and GIMP 3
 * shells hand it their buffers and merge the shadow themselves. */
#ifndef SHOCK_HOST_HPP
#define SHOCK_HOST_HPP

#include <gegl.h>

#include "filter/coherence_shock.hpp"

#include <string>
#include <vector>

/* The filter's settings, as the core takes them. */
typedef coherence_shock::Settings ShockSettings;

/* The drawable as the host layer sees it. */
struct ShockDrawable
{
  GeglBuffer *buffer;  /* the drawable's pixels, read only              */
  const Babl *format;  /* the drawable's own format: channels and space */
  bool        bytes;   /* 8-bit perceptual: filtered as exactly the
                          bytes of shock_raw; otherwise as perceptual
                          floats, written back at the drawable's own
                          precision                                     */
};

typedef void (*ShockHostProgress) (double fraction);

/* What both shells answer when they refuse a call: a layer group, an
 * indexed drawable. */
extern const char shock_host_group_refusal[];
extern const char shock_host_indexed_refusal[];

/* Whether the settings may run; if not, error is "Shock filter: " and what
 * is wrong and allowed. A time of 0 or less may run and changes nothing. */
bool shock_host_check_settings (const ShockSettings &params,
                                std::string         &error);

/* Channels of the drawable: 1 to 4 (grey, grey + alpha, RGB, RGBA). */
int  shock_host_channels       (const Babl          *format);

/* Filters rect of the drawable into shadow, the drawable's shadow buffer.
 * Prints the "Shocking raw filter" line. On failure (an exception from the
 * core, a bad setting) returns false with a message in error and writes
 * nothing. */
bool shock_host_filter         (const ShockDrawable &drawable,
                                GeglBuffer          *shadow,
                                const GeglRectangle &rect,
                                const ShockSettings   &params,
                                ShockHostProgress    progress,
                                int                  threads,
                                std::string         &error);

/* Renders the visible area for the preview as perceptual 8-bit samples of
 * the drawable's channels (what gimp_preview_draw_buffer takes, rowstride
 * visible.width * channels). The area is filtered with the filter's reach
 * of context, clipped to selection (the box the final run filters), so the
 * pixels shown are the final ones; pixels outside the selection show
 * unchanged. */
bool shock_host_render_preview (const ShockDrawable        &drawable,
                                const GeglRectangle        &visible,
                                const GeglRectangle        &selection,
                                const ShockSettings          &params,
                                int                         threads,
                                std::vector<unsigned char> &pixels,
                                std::string                &error);

/* For tests only: with SHOCK_DIALOG_TRACE naming a file, appends the line
 * "PID STATE" to it (one write, so lines of several processes never mix).
 * The dialogs trace each state a test waits for before its next key:
 * "focus 1" and "focus 0" as the dialog gains and loses the focus,
 * "values ..." after each change, "rendered ..." after each preview render; so a test
 * drives a dialog at the dialog's pace, whatever the machine's load. */
void shock_host_trace_dialog   (const std::string          &state);

/* Traces a dialog's values after a change: "values sigma=S rho=R time=T
 * link=L preview=P bind=B". */
void shock_host_trace_values   (const ShockSettings        &params,
                                bool                        preview,
                                bool                        bind_rho);

/* The settings as the dialogs trace them: "sigma=S rho=R time=T link=L". */
std::string shock_host_settings_text (const ShockSettings  &params);

#endif
