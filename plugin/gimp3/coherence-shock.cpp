// SPDX-License-Identifier: GPL-3.0-or-later
/* Coherence-enhancing shock filter: the GIMP 3 plug-in.
 *
 * Sharpens the edges of flow-like structures into shocks that follow their
 * orientation. The pixel work is the host layer's (plugin/common), shared
 * with the GIMP 2.10 plug-in; this file is the plug-in's face to GIMP 3:
 * the procedure and its arguments, the checks, the dialog with its live
 * preview, and the shadow buffer merged as one undo step.
 */

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <string>
#include <vector>

#include "filter/settings.h"
#include "plugin/common/shock_host.hpp"

#define PLUG_IN_PROC   "plug-in-coherence-shock"
#define PLUG_IN_BINARY "coherence-shock"
#define PLUG_IN_ROLE   "coherence-shock"

typedef struct _Shock      Shock;
typedef struct _ShockClass ShockClass;

struct _Shock
{
  GimpPlugIn parent_instance;
};

struct _ShockClass
{
  GimpPlugInClass parent_class;
};

#define SHOCK_TYPE (shock_get_type ())

GType shock_get_type (void) G_GNUC_CONST;

static GList          *shock_query_procedures (GimpPlugIn           *plug_in);
static GimpProcedure  *shock_create_procedure (GimpPlugIn           *plug_in,
                                               const gchar          *name);
static gboolean        shock_set_i18n         (GimpPlugIn           *plug_in,
                                               const gchar          *procedure_name,
                                               gchar               **gettext_domain,
                                               gchar               **catalog_dir);
static GimpValueArray *shock_run              (GimpProcedure        *procedure,
                                               GimpRunMode           run_mode,
                                               GimpImage            *image,
                                               GimpDrawable        **drawables,
                                               GimpProcedureConfig  *config,
                                               gpointer              run_data);

G_DEFINE_TYPE (Shock, shock, GIMP_TYPE_PLUG_IN)

GIMP_MAIN (SHOCK_TYPE)

/* The dialog's labels. GimpProcedureDialog's own buttons take the
 * mnemonics S, R, O, H, C and L, so sigma uses another letter and rho,
 * whose letters are all taken, has none: Shift+Tab from "Bind rho" reaches
 * it. */
static const gchar *const setting_nicks[SHOCK_N_SETTINGS] =
{
  "S_igma",  /* SHOCK_SIGMA */
  "Rho",     /* SHOCK_RHO   */
  "_Time"    /* SHOCK_TIME  */
};

static void
shock_class_init (ShockClass *klass)
{
  GimpPlugInClass *plug_in_class = GIMP_PLUG_IN_CLASS (klass);

  plug_in_class->query_procedures = shock_query_procedures;
  plug_in_class->create_procedure = shock_create_procedure;
  plug_in_class->set_i18n         = shock_set_i18n;
}

static void
shock_init (Shock *shock)
{
  (void) shock;
}

static GList *
shock_query_procedures (GimpPlugIn *plug_in)
{
  (void) plug_in;

  return g_list_append (NULL, g_strdup (PLUG_IN_PROC));
}

static gboolean
shock_set_i18n (GimpPlugIn   *plug_in,
                const gchar  *procedure_name,
                gchar       **gettext_domain,
                gchar       **catalog_dir)
{
  (void) plug_in;
  (void) procedure_name;
  (void) gettext_domain;
  (void) catalog_dir;

  return FALSE;  /* not translated */
}

static GimpProcedure *
shock_create_procedure (GimpPlugIn  *plug_in,
                        const gchar *name)
{
  GimpProcedure     *procedure;
  const ShockSwitch *link = &shock_switches[SHOCK_LINK_CHANNELS];
  gchar             *bind_blurb;
  gint               i;

  if (g_strcmp0 (name, PLUG_IN_PROC) != 0)
    return NULL;

  procedure = gimp_image_procedure_new (plug_in, name,
                                        GIMP_PDB_PROC_TYPE_PLUGIN,
                                        shock_run, NULL, NULL);

  gimp_procedure_set_image_types (procedure, "RGB*, GRAY*");
  gimp_procedure_set_sensitivity_mask (procedure,
                                       GIMP_PROCEDURE_SENSITIVE_DRAWABLE);
  /* No menu entry: Filters > Enhance > Shock filter is the GEGL operation
   * coherence-shock:shock-filter, GIMP's own non-destructive filter. This
   * procedure stays for scripts (and shows its dialog when they ask for an
   * interactive run). */
  gimp_procedure_set_documentation (procedure,
                                    "Coherence enhancing shock filter",
                                    "Sharpens the edges of flow-like "
                                    "structures into shocks that follow "
                                    "their orientation. Filters the "
                                    "bounding box of the selection (the "
                                    "whole layer without one) as one undo "
                                    "step.",
                                    name);
  gimp_procedure_set_attribution (procedure,
                                  "The coherence-shock developers",
                                  "Copyright 2009 The coherence-shock "
                                  "developers",
                                  "2009");

  /* Scripts may go as far as the settings table allows; the dialog
   * narrows this to its own ranges. */
  for (i = 0; i < SHOCK_N_SETTINGS; i++)
    {
      const ShockSetting *s = &shock_settings[i];

      gimp_procedure_add_double_argument (procedure, s->name,
                                          setting_nicks[i], s->blurb,
                                          s->min, s->max, s->default_value,
                                          G_PARAM_READWRITE);
    }
  gimp_procedure_add_boolean_argument (procedure, link->name, "Lin_k channels",
                                       link->blurb, link->default_value,
                                       G_PARAM_READWRITE);

  bind_blurb = g_strdup_printf ("Rho follows %g times sigma",
                                SHOCK_RHO_PER_SIGMA);
  gimp_procedure_add_boolean_aux_argument (procedure, "bind-rho",
                                           "_Bind rho", bind_blurb,
                                           TRUE, G_PARAM_READWRITE);
  g_free (bind_blurb);
  gimp_procedure_add_boolean_aux_argument (procedure, "preview",
                                           "_Preview",
                                           "Show the result in the dialog",
                                           TRUE, G_PARAM_READWRITE);
  return procedure;
}

static GimpValueArray *
shock_error (GimpProcedure     *procedure,
             GimpPDBStatusType  status,
             const gchar       *format,
             ...) G_GNUC_PRINTF (3, 4);

static GimpValueArray *
shock_error (GimpProcedure     *procedure,
             GimpPDBStatusType  status,
             const gchar       *format,
             ...)
{
  GError  *error;
  gchar   *message;
  va_list  args;

  va_start (args, format);
  message = g_strdup_vprintf (format, args);
  va_end (args);

  error = g_error_new_literal (GIMP_PLUG_IN_ERROR, 0, message);
  g_free (message);

  return gimp_procedure_new_return_values (procedure, status, error);
}

/* 8-bit non-linear drawables are filtered as exactly shock_raw's bytes;
 * every other precision as perceptual floats. The precision is that of the
 * drawable's own image. */
static ShockDrawable
host_drawable (GimpDrawable *drawable)
{
  GimpImage     *image = gimp_item_get_image (GIMP_ITEM (drawable));
  ShockDrawable  d;

  d.buffer = gimp_drawable_get_buffer (drawable);
  d.format = gimp_drawable_get_format (drawable);
  d.bytes  = (gimp_image_get_precision (image) ==
              GIMP_PRECISION_U8_NON_LINEAR);
  return d;
}

static ShockSettings
config_params (GimpProcedureConfig *config)
{
  ShockSettings p;
  gboolean      link = FALSE;

  g_object_get (config,
                "sigma", &p.sigma,
                "rho",   &p.rho,
                "time",  &p.time,
                shock_switches[SHOCK_LINK_CHANNELS].name, &link,
                NULL);
  p.link_channels = link;
  return p;
}

static void
progress_update (gdouble fraction)
{
  gimp_progress_update (fraction);
}

/* Filters the selection's bounding box of the drawable through its shadow
 * buffer, merged as one undo step. On failure nothing is merged and the
 * drawable is untouched. */
static gboolean
shock_apply (GimpDrawable        *drawable,
             GimpProcedureConfig *config,
             std::string         &error)
{
  ShockDrawable  d;
  GeglBuffer    *shadow;
  GeglRectangle  rect;
  gboolean       ok;

  if (! gimp_drawable_mask_intersect (drawable, &rect.x, &rect.y,
                                      &rect.width, &rect.height))
    return TRUE;  /* the selection misses this drawable: nothing to do */

  gimp_progress_init ("Shock filter");

  d      = host_drawable (drawable);
  shadow = gimp_drawable_get_shadow_buffer (drawable);

  ok = shock_host_filter (d, shadow, rect, config_params (config),
                          progress_update, gimp_get_num_processors (), error);

  gegl_buffer_flush (shadow);
  g_object_unref (shadow);
  g_object_unref (d.buffer);

  if (! ok)
    return FALSE;

  gimp_drawable_merge_shadow (drawable, TRUE);
  gimp_drawable_update (drawable, rect.x, rect.y, rect.width, rect.height);
  gimp_progress_update (1.0);
  return TRUE;
}

/* The preview shows its area filtered with the filter's reach of context,
 * clipped to the box that OK filters: the pixels it shows are the final
 * ones. */
static void
preview_invalidated (GimpPreview         *preview,
                     GimpProcedureConfig *config)
{
  GimpDrawable               *drawable;
  ShockDrawable               d;
  GeglRectangle               visible;
  GeglRectangle               selection = { 0, 0, 0, 0 };
  std::vector<unsigned char>  pixels;
  std::string                 error;
  gint                        channels;

  drawable = gimp_drawable_preview_get_drawable (GIMP_DRAWABLE_PREVIEW (preview));

  gimp_preview_get_position (preview, &visible.x, &visible.y);
  gimp_preview_get_size (preview, &visible.width, &visible.height);
  if (! gimp_drawable_mask_intersect (drawable, &selection.x, &selection.y,
                                      &selection.width, &selection.height))
    selection.width = selection.height = 0;

  d        = host_drawable (drawable);
  channels = shock_host_channels (d.format);

  /* A render that fails shows the area unfiltered, never an older result,
   * and says why on standard error. */
  if (! shock_host_render_preview (d, visible, selection,
                                   config_params (config),
                                   gimp_get_num_processors (), pixels, error))
    g_printerr ("%s\n", error.c_str ());
  gimp_preview_draw_buffer (preview, pixels.data (), visible.width * channels);

  g_object_unref (d.buffer);
}

/* Bound, rho follows sigma (and is read-only in the dialog). */
static void
bind_rho_update (GimpProcedureConfig *config)
{
  gboolean bind;
  gdouble  sigma, rho;

  g_object_get (config, "bind-rho", &bind, "sigma", &sigma, "rho", &rho,
                NULL);
  if (bind && rho != shock_bound_rho (sigma))
    g_object_set (config, "rho", shock_bound_rho (sigma), NULL);
}

/* For the tests (SHOCK_DIALOG_TRACE): the values once a change's handlers
 * have all run, and the focus. */
static void
trace_values (GimpProcedureConfig *config)
{
  gboolean preview, bind;

  g_object_get (config, "preview", &preview, "bind-rho", &bind, NULL);
  shock_host_trace_values (config_params (config), preview, bind);
}

static gboolean
trace_focus (GtkWidget     *dialog,
             GdkEventFocus *event)
{
  (void) dialog;
  shock_host_trace_dialog (event->in ? "focus 1" : "focus 0");
  return FALSE;
}

/* A spin scale for a setting, limited to the dialog's range. */
static void
dialog_spin_scale (GimpProcedureDialog *dialog,
                   ShockSettingId       id)
{
  const ShockSetting *s = &shock_settings[id];
  GtkWidget          *scale;
  GtkAdjustment      *adjustment;

  scale      = gimp_procedure_dialog_get_spin_scale (dialog, s->name, 1.0);
  adjustment = gtk_spin_button_get_adjustment (GTK_SPIN_BUTTON (scale));
  gtk_adjustment_set_lower (adjustment, s->dialog_min);
  gtk_adjustment_set_upper (adjustment, s->dialog_max);
  gtk_adjustment_set_step_increment (adjustment, 0.1);
  gtk_adjustment_set_page_increment (adjustment, 1.0);
  gtk_adjustment_set_value (adjustment,
                            CLAMP (gtk_adjustment_get_value (adjustment),
                                   s->dialog_min, s->dialog_max));
  gtk_spin_button_set_digits (GTK_SPIN_BUTTON (scale), 2);
}

static gboolean
shock_dialog (GimpProcedure       *procedure,
              GimpProcedureConfig *config,
              GimpDrawable        *drawable)
{
  GtkWidget *dialog;
  GtkWidget *box;
  GtkWidget *preview;
  gboolean   run;

  gimp_ui_init (PLUG_IN_BINARY);

  dialog = gimp_procedure_dialog_new (procedure, config, "Shock Filter");
  gimp_window_set_transient (GTK_WINDOW (dialog));

  preview = gimp_drawable_preview_new_from_drawable (drawable);
  g_object_bind_property (config, "preview", preview, "update",
                          (GBindingFlags) (G_BINDING_SYNC_CREATE |
                                           G_BINDING_BIDIRECTIONAL));

  dialog_spin_scale (GIMP_PROCEDURE_DIALOG (dialog), SHOCK_SIGMA);
  dialog_spin_scale (GIMP_PROCEDURE_DIALOG (dialog), SHOCK_TIME);
  dialog_spin_scale (GIMP_PROCEDURE_DIALOG (dialog), SHOCK_RHO);
  gimp_procedure_dialog_set_sensitive (GIMP_PROCEDURE_DIALOG (dialog), "rho",
                                       TRUE, G_OBJECT (config), "bind-rho",
                                       TRUE);

  /* Rho follows before the preview hears of the change. */
  bind_rho_update (config);
  g_signal_connect (config, "notify::sigma",
                    G_CALLBACK (bind_rho_update), NULL);
  g_signal_connect (config, "notify::bind-rho",
                    G_CALLBACK (bind_rho_update), NULL);

  box = gimp_procedure_dialog_fill_box (GIMP_PROCEDURE_DIALOG (dialog),
                                        "shock-vbox",
                                        "sigma", "time", "rho", "bind-rho",
                                        shock_switches[SHOCK_LINK_CHANNELS].name,
                                        NULL);
  gtk_box_pack_start (GTK_BOX (box), preview, TRUE, TRUE, 0);
  gtk_box_reorder_child (GTK_BOX (box), preview, 0);
  gtk_widget_show (preview);

  g_signal_connect (preview, "invalidated",
                    G_CALLBACK (preview_invalidated), config);
  g_signal_connect_swapped (config, "notify::sigma",
                            G_CALLBACK (gimp_preview_invalidate), preview);
  g_signal_connect_swapped (config, "notify::rho",
                            G_CALLBACK (gimp_preview_invalidate), preview);
  g_signal_connect_swapped (config, "notify::time",
                            G_CALLBACK (gimp_preview_invalidate), preview);
  g_signal_connect_swapped (config, "notify::link-channels",
                            G_CALLBACK (gimp_preview_invalidate), preview);

  gimp_procedure_dialog_fill (GIMP_PROCEDURE_DIALOG (dialog), "shock-vbox",
                              NULL);

  g_signal_connect_data (config, "notify", G_CALLBACK (trace_values), NULL,
                         NULL, G_CONNECT_AFTER);
  g_signal_connect (dialog, "focus-in-event", G_CALLBACK (trace_focus), NULL);
  g_signal_connect (dialog, "focus-out-event", G_CALLBACK (trace_focus), NULL);

  run = gimp_procedure_dialog_run (GIMP_PROCEDURE_DIALOG (dialog));

  g_signal_handlers_disconnect_by_func (config,
                                        (gpointer) bind_rho_update, NULL);
  g_signal_handlers_disconnect_by_func (config, (gpointer) trace_values, NULL);
  g_signal_handlers_disconnect_by_func (config,
                                        (gpointer) gimp_preview_invalidate,
                                        preview);
  gtk_widget_destroy (dialog);

  return run;
}

static GimpValueArray *
shock_run (GimpProcedure        *procedure,
           GimpRunMode           run_mode,
           GimpImage            *image,
           GimpDrawable        **drawables,
           GimpProcedureConfig  *config,
           gpointer              run_data)
{
  GimpDrawable *drawable;
  GimpImage    *owner;
  ShockSettings   p;
  std::string   error;
  gint          n = 0;

  (void) run_data;

  while (drawables && drawables[n])
    n++;

  if (n != 1)
    return shock_error (procedure, GIMP_PDB_CALLING_ERROR,
                        "Shock filter works on exactly one layer or channel; "
                        "%d were given", n);

  drawable = drawables[0];

  if (! gimp_item_is_valid (GIMP_ITEM (drawable)))
    return shock_error (procedure, GIMP_PDB_CALLING_ERROR,
                        "Shock filter: the drawable given is not a valid "
                        "drawable");

  /* A script may pass a drawable of another image: its own image decides
   * how it is filtered, and a mismatch is most likely a slip. */
  owner = gimp_item_get_image (GIMP_ITEM (drawable));
  if (! owner || ! image ||
      gimp_image_get_id (owner) != gimp_image_get_id (image))
    return shock_error (procedure, GIMP_PDB_CALLING_ERROR,
                        "Shock filter: the drawable given belongs to image "
                        "%d, not to the image given (%d); pass the "
                        "drawable's own image",
                        owner ? gimp_image_get_id (owner) : -1,
                        image ? gimp_image_get_id (image) : -1);

  if (gimp_item_is_group (GIMP_ITEM (drawable)))
    return shock_error (procedure, GIMP_PDB_CALLING_ERROR, "%s",
                        shock_host_group_refusal);

  if (gimp_drawable_is_indexed (drawable))
    return shock_error (procedure, GIMP_PDB_EXECUTION_ERROR, "%s",
                        shock_host_indexed_refusal);

  switch (run_mode)
    {
    case GIMP_RUN_INTERACTIVE:
      if (! shock_dialog (procedure, config, drawable))
        return gimp_procedure_new_return_values (procedure, GIMP_PDB_CANCEL,
                                                 NULL);
      break;

    case GIMP_RUN_NONINTERACTIVE:
    case GIMP_RUN_WITH_LAST_VALS:
      break;

    default:
      return shock_error (procedure, GIMP_PDB_CALLING_ERROR,
                          "Shock filter: run mode %d is not one of "
                          "RUN-INTERACTIVE, RUN-NONINTERACTIVE and "
                          "RUN-WITH-LAST-VALS", (gint) run_mode);
    }

  /* GIMP checks the ranges of passed arguments; stored values are checked
   * here too. */
  p = config_params (config);
  if (! shock_host_check_settings (p, error))
    return shock_error (procedure, GIMP_PDB_CALLING_ERROR, "%s",
                        error.c_str ());

  /* The host layer's message already names the filter. */
  if (! shock_apply (drawable, config, error))
    return shock_error (procedure, GIMP_PDB_EXECUTION_ERROR, "%s",
                        error.c_str ());

  if (run_mode != GIMP_RUN_NONINTERACTIVE)
    gimp_displays_flush ();

  return gimp_procedure_new_return_values (procedure, GIMP_PDB_SUCCESS, NULL);
}
