// SPDX-License-Identifier: GPL-3.0-or-later
/* Coherence-enhancing shock filter: a GIMP 2.10 plug-in.
 *
 * Sharpens the edges of flow-like structures into shocks that follow their
 * orientation. The numerical work lives in the shock_core library; this file
 * is the plug-in's face to GIMP: registration, run modes, stored settings,
 * the region transfer and the dialog with its live preview.
 */

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <string>
#include <vector>

#include "filter/settings.h"
#include "plugin/common/shock_host.hpp"

// Also the key under which the settings are stored and fetched, so a new name here leaves blocks
// stored under the old one unread.
#define PLUG_IN_PROC   "plug-in-coherence-shock"
#define PLUG_IN_BINARY "shock-filter"
#define PLUG_IN_ROLE   "shock-filter"

// One record serves as the dialog's live state, as the source of each run's parameters and as the
// block GIMP keeps. fetch_stored_settings tells a foreign block by its size and by the range of
// its numbers, so swapping two of the doubles would still pass the 32-byte test and load, say, an
// old rho as sigma.
typedef struct
{
  gint    preview;  /* state of the preview's on/off box   */
  gdouble sigma;    /* noise scale                         */
  gdouble rho;      /* integration scale                   */
  gdouble time;     /* total evolution time                */
} ShockVals;

/* The stored block is the record's memory image: the boolean, a 4-byte gap
 * and three doubles at offsets 8, 16 and 24. */
static_assert (sizeof (ShockVals) == 32, "the stored block is 32 bytes");

// Declared ahead because PLUG_IN_INFO takes the addresses of query and run before they are
// defined.
static void     query                      (void);
static void     run                        (const gchar      *name,
                                            gint              nparams,
                                            const GimpParam  *param,
                                            gint             *nreturn_vals,
                                            GimpParam       **return_vals);
static gboolean shock                      (gint32            drawable_id,
                                            GimpPreview      *preview);
static gboolean shock_dialog               (gint32            drawable_id);
static void     sigma_adj_changed_callback (GtkAdjustment    *adjustment,
                                            GtkWidget        *rho_spin);
static void     bind_rho_toggled_callback  (GtkToggleButton  *toggle,
                                            GtkWidget        *rho_spin);
static void     shock_preview              (gpointer          drawable_id,
                                            GimpPreview      *preview);

// These defaults stand when nothing usable is stored, or when a non-interactive call passes no
// settings. Afterwards fetch_stored_settings, take_passed_settings and the dialog's handlers write
// here, and current_params reads it anew for each render.
static ShockVals bvals =
{
  1,                                         /* preview */
  shock_settings[SHOCK_SIGMA].default_value,
  shock_settings[SHOCK_RHO].default_value,
  shock_settings[SHOCK_TIME].default_value
};

// Static because GIMP reads the returned array after run has ended: slot 0 is the status, slot 1
// the message of a failed run.
static GimpParam values[2];
// Owned here and allocated by GLib. check_drawable and the early checks in run assign it without
// freeing, which holds because they come before anything else that sets a message; the later
// setters free the old text first.
static gchar    *error_message = NULL;

// Just these three arguments are registered. take_passed_settings also understands a call with
// six, in which sigma, rho and time follow as floats. The casts are there because the fields are
// plain gchar pointers while C++ string literals are const.
static const GimpParamDef args[] =
{
  { GIMP_PDB_INT32,    (gchar *) "run-mode", (gchar *) "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }" },
  { GIMP_PDB_IMAGE,    (gchar *) "image",    (gchar *) "Input image (unused)" },
  { GIMP_PDB_DRAWABLE, (gchar *) "drawable", (gchar *) "Input drawable" }
};

const GimpPlugInInfo PLUG_IN_INFO =
{
  NULL,  /* init_proc  */
  NULL,  /* quit_proc  */
  query, /* query_proc */
  run    /* run_proc   */
};

// Expands to the program's main function, which hands PLUG_IN_INFO to libgimp; libgimp then calls
// query or run as GIMP asks.
MAIN ()

static void
query (void)
{
  // The type list keeps the menu entry greyed out for indexed images. A procedure call can still
  // name such a drawable, which is why check_drawable tests for it again.
  gimp_install_procedure (PLUG_IN_PROC,
                          "Coherence-enhancing-shock",
                          "Coherence enhancing shock filter of image",
                          "The coherence-shock developers",
                          "Copyright 2009 The coherence-shock developers",
                          "2009",
                          "Shock filter",
                          "RGB*, GRAY*",
                          GIMP_PLUGIN,
                          G_N_ELEMENTS (args), 0,
                          args, NULL);

  gimp_plugin_menu_register (PLUG_IN_PROC, "<Image>/Filters/Enhance");
}

/* Fails with a message naming the setting, its value and what is
 * allowed. A time of 0 or less is a valid call that changes nothing. */
static gboolean
check_settings (gdouble sigma,
                gdouble rho,
                gdouble time)
{
  // Filling the three numbers is enough, since shock_host_check_settings reads no other field.
  ShockSettings settings;
  std::string   error;

  settings.sigma = sigma;
  settings.rho   = rho;
  settings.time  = time;
  if (shock_host_check_settings (settings, error))
    return TRUE;

  // An earlier message may be present, for instance from a rejected stored block, and would leak
  // if overwritten.
  g_free (error_message);
  error_message = g_strdup (error.c_str ());
  return FALSE;
}

/* Takes the stored settings only when they are a whole, sane block. */
static void
fetch_stored_settings (void)
{
  ShockVals stored;

  // The size has to be compared before the fetch, because the fetch copies as many bytes as are
  // stored into a 32-byte record. With nothing stored the size is 0, so a first run returns here
  // and keeps the defaults.
  if (gimp_procedural_db_get_data_size (PLUG_IN_PROC) != sizeof (ShockVals))
    return;

  // Read into a local record first, so a block with one bad number leaves bvals as it was rather
  // than half replaced. The check may leave a text in error_message; run passes that on only with
  // a failing status.
  if (gimp_procedural_db_get_data (PLUG_IN_PROC, &stored) &&
      check_settings (stored.sigma, stored.rho, stored.time))
    bvals = stored;
}

static GimpPDBStatusType
take_passed_settings (gint             nparams,
                      const GimpParam *param)
{
  static const gchar *names[] = { "sigma", "rho", "time" };
  gint                i;

  // A call with just the three registered arguments ends here and runs with the defaults in bvals.
  if (nparams != 6)
    return GIMP_PDB_SUCCESS;

  // The types are checked before the union is read as a double. Names count from 0 and arguments
  // from 1: i = 3 reports "sigma (argument 4)".
  for (i = 3; i < 6; i++)
    if (param[i].type != GIMP_PDB_FLOAT)
      {
        g_free (error_message);
        error_message =
          g_strdup_printf ("Shock filter: %s (argument %d) must be a FLOAT",
                           names[i - 3], i + 1);
        return GIMP_PDB_CALLING_ERROR;
      }

  // All three are checked together before the first is stored, so a refused call changes none of
  // bvals.
  if (! check_settings (param[3].data.d_float,
                        param[4].data.d_float,
                        param[5].data.d_float))
    return GIMP_PDB_CALLING_ERROR;

  bvals.sigma = param[3].data.d_float;
  bvals.rho   = param[4].data.d_float;
  bvals.time  = param[5].data.d_float;

  return GIMP_PDB_SUCCESS;
}

/* Fails with a message when the call names no drawable the filter can
 * work on. */
static GimpPDBStatusType
check_drawable (gint32 drawable_id)
{
  // Existence comes first, since the questions below make sense only for a valid item. A layer
  // group counts as a drawable in GIMP and passes this test, hence the separate one that follows.
  if (! gimp_item_is_valid (drawable_id) || ! gimp_item_is_drawable (drawable_id))
    {
      error_message = g_strdup_printf ("Shock filter: drawable %d is not a "
                                       "valid drawable", drawable_id);
      return GIMP_PDB_CALLING_ERROR;
    }

  if (gimp_item_is_group (drawable_id))
    {
      error_message = g_strdup (shock_host_group_refusal);
      return GIMP_PDB_CALLING_ERROR;
    }

  // Unlike the refusals above, this one returns an execution error, so a caller that tells the two
  // statuses apart sees a difference.
  if (gimp_drawable_is_indexed (drawable_id))
    {
      error_message = g_strdup (shock_host_indexed_refusal);
      return GIMP_PDB_EXECUTION_ERROR;
    }

  return GIMP_PDB_SUCCESS;
}

// The work runs in a fixed order: check the call, check the drawable, fill bvals, start GEGL, show
// the dialog if interactive, filter, store. A step that fails sets status and jumps to out, the
// one place where the return values are completed.
static void
run (const gchar      *name,
     gint              nparams,
     const GimpParam  *param,
     gint             *nreturn_vals,
     GimpParam       **return_vals)
{
  GimpPDBStatusType  status = GIMP_PDB_SUCCESS;
  gint               run_mode;
  gint32             drawable_id;

  (void) name;

  *nreturn_vals = 1;
  *return_vals  = values;

  values[0].type          = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;

  // Checked before param is touched, as the lines below read param[0] and param[2].
  if (nparams < 3)
    {
      error_message = g_strdup_printf ("Shock filter: %d arguments given; "
                                       "it needs run-mode, image and "
                                       "drawable", nparams);
      status = GIMP_PDB_CALLING_ERROR;
      goto out;
    }

  run_mode    = param[0].data.d_int32;
  drawable_id = param[2].data.d_drawable;

  // The switch further down has no default case, so an unknown mode has to be turned away here.
  if (run_mode != GIMP_RUN_INTERACTIVE &&
      run_mode != GIMP_RUN_NONINTERACTIVE &&
      run_mode != GIMP_RUN_WITH_LAST_VALS)
    {
      error_message = g_strdup_printf ("Shock filter: run mode %d is not one "
                                       "of RUN-INTERACTIVE (0), "
                                       "RUN-NONINTERACTIVE (1) or "
                                       "RUN-WITH-LAST-VALS (2)", run_mode);
      status = GIMP_PDB_CALLING_ERROR;
      goto out;
    }

  // Done before the settings and the dialog, so a drawable that is refused never opens a window.
  status = check_drawable (drawable_id);
  if (status != GIMP_PDB_SUCCESS)
    goto out;

  // Stored settings either pre-fill the dialog or, with last values, are used as they are. A
  // non-interactive call does not look at them, so a script's result does not depend on what was
  // last chosen in the dialog.
  switch (run_mode)
    {
    case GIMP_RUN_INTERACTIVE:
      fetch_stored_settings ();
      break;

    case GIMP_RUN_NONINTERACTIVE:
      status = take_passed_settings (nparams, param);
      break;

    case GIMP_RUN_WITH_LAST_VALS:
      fetch_stored_settings ();
      break;
    }
  if (status != GIMP_PDB_SUCCESS)
    goto out;

  /* The drawable's pixels at their real precision, through GEGL. */
  gimp_plugin_enable_precision ();
  // Has to precede the first use of a buffer, which in an interactive run is the preview render
  // made while the dialog is being built.
  gegl_init (NULL, NULL);

  // Cancelling leaves status at success: the drawable is unchanged, and whatever the dialog wrote
  // to bvals is not stored.
  if (run_mode == GIMP_RUN_INTERACTIVE && ! shock_dialog (drawable_id))
    goto out;

  if (! shock (drawable_id, NULL))
    status = GIMP_PDB_EXECUTION_ERROR;

  // A non-interactive caller flushes the displays itself, perhaps once after many calls.
  if (run_mode != GIMP_RUN_NONINTERACTIVE)
    gimp_displays_flush ();

  // Stored only once the filter has succeeded, so settings whose run failed do not come back as
  // the next dialog's starting point.
  if (status == GIMP_PDB_SUCCESS && run_mode == GIMP_RUN_INTERACTIVE)
    gimp_procedural_db_set_data (PLUG_IN_PROC, &bvals, sizeof (ShockVals));

 out:
  // The message goes out by pointer, not as a copy, so error_message must not be freed after this.
  values[0].data.d_status = status;
  if (status != GIMP_PDB_SUCCESS && error_message)
    {
      *nreturn_vals           = 2;
      values[1].type          = GIMP_PDB_STRING;
      values[1].data.d_string = error_message;
    }
}

/* The filter uses as many threads as GIMP's own preference
 * (Preferences > System Resources > Number of threads). */
static gint
thread_count (void)
{
  // The preference arrives as text that has to be freed. "8" gives 8; a missing value, text that
  // is no number, or a negative number gives 0, which is passed on to the core.
  gchar *value = gimp_gimprc_query ("num-processors");
  gint   n     = value ? atoi (value) : 0;

  g_free (value);
  return n > 0 ? n : 0;
}

// Adapts gimp_progress_update, which returns a gboolean, to the void function type that the host
// layer expects.
static void
progress_update (gdouble fraction)
{
  gimp_progress_update (fraction);
}

static ShockSettings
current_params (void)
{
  // Filled by position, so the order must stay that of the core's Settings: sigma, rho, time.
  ShockSettings params = { bvals.sigma, bvals.rho, bvals.time };

  return params;
}

/* The drawable's pixels for the host layer. 8-bit perceptual images are
 * filtered as bytes, exactly as the core's byte entry does; every other
 * precision as perceptual floats. */
static ShockDrawable
host_drawable (gint32 drawable_id)
{
  // The caller owns the buffer reference and must release it, as shock_selection and
  // shock_preview_area do. The format is a Babl object that nobody frees, so it may still be read
  // after the buffer is gone.
  ShockDrawable drawable;

  drawable.buffer = gimp_drawable_get_buffer (drawable_id);
  drawable.format = gimp_drawable_get_format (drawable_id);
  // Both the depth and the encoding count: an 8-bit linear image is not U8_GAMMA and goes through
  // the float path.
  drawable.bytes  = (gimp_image_get_precision (gimp_item_get_image (drawable_id)) ==
                     GIMP_PRECISION_U8_GAMMA);
  return drawable;
}

static void
set_error (const std::string &message)
{
  g_free (error_message);
  // Copied, because the caller's string ends with its function while GIMP reads this text after
  // run returns.
  error_message = g_strdup (message.c_str ());
}

/* Filters the part of the selection that lies on the drawable, as one undo
 * step. Returns FALSE, with the drawable untouched, when the filter could
 * not run; a selection that misses the drawable changes nothing. */
static gboolean
shock_selection (gint32 drawable_id)
{
  ShockDrawable  drawable;
  GeglBuffer    *shadow;
  GeglRectangle  rect;
  std::string    error;
  gboolean       ok;

  // The rectangle is in the drawable's own coordinates, and with no selection it is the whole
  // drawable. Returning before the shadow buffer is requested means a miss adds no undo step.
  if (! gimp_drawable_mask_intersect (drawable_id, &rect.x, &rect.y,
                                      &rect.width, &rect.height))
    return TRUE;

  gimp_progress_init ("Shocking...");
  drawable = host_drawable (drawable_id);
  shadow   = gimp_drawable_get_shadow_buffer (drawable_id);

  // Reads from the drawable's buffer and writes to the shadow, so until the merge below the
  // drawable keeps its pixels and a failure needs nothing undone.
  ok = shock_host_filter (drawable, shadow, rect, current_params (),
                          progress_update, thread_count (), error);

  /* Releasing the shadow buffer flushes it. */
  g_object_unref (shadow);
  g_object_unref (drawable.buffer);

  if (! ok)
    {
      set_error (error);
      return FALSE;
    }

  // The merge applies the selection's mask: within rect, pixels outside an irregular selection
  // keep their values and feathered ones are mixed. It has to follow the release of the shadow
  // buffer, because GIMP works in another process and sees only what has been flushed. TRUE
  // records the undo step.
  gimp_drawable_merge_shadow (drawable_id, TRUE);
  gimp_drawable_update (drawable_id, rect.x, rect.y, rect.width, rect.height);

  return TRUE;
}

/* Renders the preview's area with the filter's reach of context, so the
 * pixels it shows are the pixels OK will produce. */
static void
shock_preview_area (gint32       drawable_id,
                    GimpPreview *preview)
{
  ShockDrawable               drawable = host_drawable (drawable_id);
  std::vector<unsigned char>  pixels;
  std::string                 error;
  GeglRectangle               visible;
  GeglRectangle               selection;
  gint                        x1, y1, x2, y2;

  gimp_preview_get_position (preview, &visible.x, &visible.y);
  gimp_preview_get_size (preview, &visible.width, &visible.height);
  // The second corner is exclusive, so x1 = 10 and x2 = 50 make a selection 40 pixels wide.
  gimp_drawable_mask_bounds (drawable_id, &x1, &y1, &x2, &y2);
  selection.x      = x1;
  selection.y      = y1;
  selection.width  = x2 - x1;
  selection.height = y2 - y1;

  /* A render that fails shows the area unfiltered, never an older result,
   * and says why on standard error. */
  if (! shock_host_render_preview (drawable, visible, selection,
                                   current_params (), thread_count (), pixels,
                                   error))
    g_printerr ("%s\n", error.c_str ());
  g_object_unref (drawable.buffer);

  // Drawn after a failure as well, since the render fills pixels with the unfiltered area before
  // it checks anything. Rows are packed without padding: 200 visible RGBA pixels take 800 bytes.
  gimp_preview_draw_buffer (preview, pixels.data (),
                            visible.width * shock_host_channels (drawable.format));
}

/* Filters the selection into the drawable (preview NULL) or renders the
 * preview's area. */
static gboolean
shock (gint32       drawable_id,
       GimpPreview *preview)
{
  // The preview branch reports success even if its render failed; such an error goes to standard
  // error and does not end the dialog.
  if (preview)
    {
      shock_preview_area (drawable_id, preview);
      return TRUE;
    }
  return shock_selection (drawable_id);
}

/* The "invalidated" handler; the swapped connection hands the drawable's
 * id first. */
static void
shock_preview (gpointer     drawable_id,
               GimpPreview *preview)
{
  shock (GPOINTER_TO_INT (drawable_id), preview);
}

static void
preview_update_toggled (GimpPreview *preview,
                        GParamSpec  *pspec,
                        gpointer     data)
{
  (void) pspec;
  (void) data;
  // Mirrored into bvals so that the box's state is stored along with the numbers after OK.
  bvals.preview = gimp_preview_get_update (preview);
}

static void
sigma_adj_changed_callback (GtkAdjustment *adjustment,
                            GtkWidget     *rho_spin)
{
  /* Bound means the rho field is read-only. */
  if (gtk_widget_is_sensitive (rho_spin))
    return;

  // If this changes rho, the rho adjustment emits its own "value_changed" before the call returns,
  // and that signal's handlers store the new rho and invalidate the preview.
  gtk_spin_button_set_value (GTK_SPIN_BUTTON (rho_spin),
                             shock_bound_rho (gtk_adjustment_get_value (adjustment)));
}

static void
bind_rho_toggled_callback (GtkToggleButton *toggle,
                           GtkWidget       *rho_spin)
{
  // The field's sensitivity is the sole record of the binding that sigma_adj_changed_callback
  // consults. Switching the binding on leaves rho as it is; it follows at the next change of
  // sigma.
  gtk_widget_set_sensitive (rho_spin, ! gtk_toggle_button_get_active (toggle));
}

// Returns the spin button and hands its adjustment back through the last parameter, because the
// dialog connects its handlers to the adjustment. The adjustment belongs to the button and is not
// released by the caller.
static GtkWidget *
add_labelled_spin (GtkWidget           *row,
                   const ShockSetting  *setting,
                   gdouble              value,
                   GtkObject          **adjustment)
{
  GtkWidget *label;
  GtkWidget *spin;
  gchar     *text;

  /* "_Sigma:": each label's first letter is its mnemonic. */
  text  = g_strdup_printf ("_%s:", setting->label);
  label = gtk_label_new_with_mnemonic (text);
  g_free (text);
  gtk_box_pack_start (GTK_BOX (row), label, FALSE, FALSE, 6);
  gtk_label_set_justify (GTK_LABEL (label), GTK_JUSTIFY_RIGHT);
  gtk_widget_show (label);

  // Arrows step by 1.0 and one decimal place is shown. The dialog's limits apply just here; stored
  // and passed values are held to those of check_settings.
  spin = gimp_spin_button_new (adjustment, value,
                               setting->dialog_min, setting->dialog_max,
                               1.0, 1.0, 1.0, 5.0, 1);
  gtk_box_pack_start (GTK_BOX (row), spin, FALSE, FALSE, 0);
  gtk_label_set_mnemonic_widget (GTK_LABEL (label), spin);
  gtk_widget_show (spin);

  return spin;
}

/* For the tests (SHOCK_DIALOG_TRACE): the values once a change's handlers
 * have all run, and the focus. */
static void
trace_values (GtkToggleButton *bind_rho)
{
  ShockSettings params = { bvals.sigma, bvals.rho, bvals.time };

  // The connections are swapped, so bind_rho arrives first whichever object emitted the signal,
  // and one handler can serve them all.
  shock_host_trace_values (params, bvals.preview,
                           gtk_toggle_button_get_active (bind_rho));
}

static gboolean
trace_focus (GtkWidget     *dialog,
             GdkEventFocus *event)
{
  (void) dialog;
  shock_host_trace_dialog (event->in ? "focus 1" : "focus 0");
  // FALSE lets GTK go on to its own focus handling.
  return FALSE;
}

// Builds the widgets, connects the handlers, renders once and then waits for an answer. The
// handlers write to bvals as the user works, so on OK there is nothing left to collect from the
// widgets.
static gboolean
shock_dialog (gint32 drawable_id)
{
  GtkWidget *dialog;
  GtkWidget *main_vbox;
  GtkWidget *preview;
  GtkWidget *frame;
  GtkWidget *alignment;
  GtkWidget *param_vbox;
  GtkWidget *row;
  GtkWidget *title;
  GtkWidget *rho_spin;
  GtkWidget *bind_rho;
  GtkObject *sigma_adj;
  GtkObject *time_adj;
  GtkObject *rho_adj;
  gint       response;

  // Sets up GTK, so it has to come before the first widget is made.
  gimp_ui_init (PLUG_IN_BINARY, FALSE);

  dialog = gimp_dialog_new ("Shock Filter", PLUG_IN_ROLE,
                            NULL, (GtkDialogFlags) 0,
                            gimp_standard_help_func, PLUG_IN_PROC,

                            GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL,
                            GTK_STOCK_OK,     GTK_RESPONSE_OK,

                            NULL);

  main_vbox = gtk_vbox_new (FALSE, 6);
  gtk_container_add (GTK_CONTAINER (gtk_dialog_get_content_area (GTK_DIALOG (dialog))),
                     main_vbox);
  gtk_widget_show (main_vbox);

  /* The preview's on/off box follows and sets bvals.preview. */
  preview = gimp_drawable_preview_new_from_drawable_id (drawable_id);
  // Set before the handler is connected, so restoring the stored state does not count as a change
  // by the user.
  gimp_preview_set_update (GIMP_PREVIEW (preview), bvals.preview);
  g_signal_connect (preview, "notify::update",
                    G_CALLBACK (preview_update_toggled), NULL);
  gtk_box_pack_start (GTK_BOX (main_vbox), preview, TRUE, TRUE, 0);
  gtk_widget_show (preview);

  frame = gtk_frame_new (NULL);
  gtk_box_pack_start (GTK_BOX (main_vbox), frame, TRUE, TRUE, 0);
  gtk_container_set_border_width (GTK_CONTAINER (frame), 6);
  gtk_widget_show (frame);

  alignment = gtk_alignment_new (0.5, 0.5, 1.0, 1.0);
  gtk_container_add (GTK_CONTAINER (frame), alignment);
  gtk_alignment_set_padding (GTK_ALIGNMENT (alignment), 6, 6, 6, 6);
  gtk_widget_show (alignment);

  param_vbox = gtk_vbox_new (FALSE, 6);
  gtk_container_add (GTK_CONTAINER (alignment), param_vbox);
  gtk_widget_show (param_vbox);

  row = gtk_hbox_new (FALSE, 0);
  gtk_container_add (GTK_CONTAINER (param_vbox), row);
  gtk_widget_show (row);

  add_labelled_spin (row, &shock_settings[SHOCK_SIGMA], bvals.sigma,
                     &sigma_adj);
  add_labelled_spin (row, &shock_settings[SHOCK_TIME], bvals.time, &time_adj);

  row = gtk_hbox_new (FALSE, 0);
  gtk_container_add (GTK_CONTAINER (param_vbox), row);
  gtk_widget_show (row);

  rho_spin = add_labelled_spin (row, &shock_settings[SHOCK_RHO], bvals.rho,
                                &rho_adj);

  bind_rho = gtk_check_button_new_with_label ("Bind rho");
  gtk_box_pack_start (GTK_BOX (row), bind_rho, FALSE, FALSE, 0);
  // The binding is not part of ShockVals, so each dialog opens with it on. "toggled" has no
  // handler yet, which is why the rho field is made insensitive by hand on the next line. Rho
  // itself still shows its stored value.
  gtk_toggle_button_set_active (GTK_TOGGLE_BUTTON (bind_rho), TRUE);
  gtk_widget_set_sensitive (rho_spin, FALSE);
  gtk_widget_show (bind_rho);

  /* The order of these connections decides the order of the handlers: a
   * bound sigma change sets rho (storing and invalidating) before sigma is
   * invalidated and stored. A render only starts from the preview's timer,
   * after every handler of the change has run. */
  g_signal_connect_data (bind_rho, "toggled",
                         G_CALLBACK (bind_rho_toggled_callback), rho_spin,
                         NULL, (GConnectFlags) 0);
  // Take sigma going from 2 to 3 while bound: this handler sets rho, whose handlers store it and
  // invalidate the preview; then sigma's own invalidation runs, and last bvals.sigma becomes 3.
  // The timer fires after that and renders with both new values.
  g_signal_connect_data (sigma_adj, "value_changed",
                         G_CALLBACK (sigma_adj_changed_callback), rho_spin,
                         NULL, (GConnectFlags) 0);
  g_signal_connect_data (rho_adj, "value_changed",
                         G_CALLBACK (gimp_double_adjustment_update), &bvals.rho,
                         NULL, (GConnectFlags) 0);

  fprintf (stderr, "preview: %d\n", GIMP_IS_PREVIEW (preview) ? 1 : 0);

  // Invalidating only restarts the preview's timer, and does nothing while the on/off box is off.
  // The two invalidations of a bound sigma change therefore end in one render.
  g_signal_connect_data (rho_adj, "value_changed",
                         G_CALLBACK (gimp_preview_invalidate), preview,
                         NULL, G_CONNECT_SWAPPED);
  g_signal_connect_data (bind_rho, "toggled",
                         G_CALLBACK (gimp_preview_invalidate), preview,
                         NULL, G_CONNECT_SWAPPED);

  title = gtk_label_new ("<b>Modify parameters</b>");
  gtk_widget_show (title);
  gtk_frame_set_label_widget (GTK_FRAME (frame), title);
  gtk_label_set_use_markup (GTK_LABEL (title), TRUE);

  // The id travels inside the pointer value itself, so there is no memory behind it to keep or
  // free.
  g_signal_connect_data (preview, "invalidated",
                         G_CALLBACK (shock_preview),
                         GINT_TO_POINTER (drawable_id),
                         NULL, G_CONNECT_SWAPPED);
  g_signal_connect_data (sigma_adj, "value_changed",
                         G_CALLBACK (gimp_preview_invalidate), preview,
                         NULL, G_CONNECT_SWAPPED);
  g_signal_connect_data (time_adj, "value_changed",
                         G_CALLBACK (gimp_preview_invalidate), preview,
                         NULL, G_CONNECT_SWAPPED);

  // Called directly, so this first render neither waits for the timer nor depends on the on/off
  // box.
  shock (drawable_id, GIMP_PREVIEW (preview));

  g_signal_connect_data (sigma_adj, "value_changed",
                         G_CALLBACK (gimp_double_adjustment_update), &bvals.sigma,
                         NULL, (GConnectFlags) 0);
  g_signal_connect_data (time_adj, "value_changed",
                         G_CALLBACK (gimp_double_adjustment_update), &bvals.time,
                         NULL, (GConnectFlags) 0);

  // G_CONNECT_AFTER places the trace behind the handlers that store the value. A bound sigma
  // change that moves rho gives two lines: the nested rho change is traced first, with the old
  // sigma still in bvals, then sigma's own line shows both new values.
  g_signal_connect_data (sigma_adj, "value_changed", G_CALLBACK (trace_values),
                         bind_rho, NULL,
                         (GConnectFlags) (G_CONNECT_SWAPPED | G_CONNECT_AFTER));
  g_signal_connect_data (rho_adj, "value_changed", G_CALLBACK (trace_values),
                         bind_rho, NULL,
                         (GConnectFlags) (G_CONNECT_SWAPPED | G_CONNECT_AFTER));
  g_signal_connect_data (time_adj, "value_changed", G_CALLBACK (trace_values),
                         bind_rho, NULL,
                         (GConnectFlags) (G_CONNECT_SWAPPED | G_CONNECT_AFTER));
  g_signal_connect_data (bind_rho, "toggled", G_CALLBACK (trace_values),
                         bind_rho, NULL,
                         (GConnectFlags) (G_CONNECT_SWAPPED | G_CONNECT_AFTER));
  g_signal_connect_data (preview, "notify::update", G_CALLBACK (trace_values),
                         bind_rho, NULL,
                         (GConnectFlags) (G_CONNECT_SWAPPED | G_CONNECT_AFTER));
  g_signal_connect (dialog, "focus-in-event", G_CALLBACK (trace_focus), NULL);
  g_signal_connect (dialog, "focus-out-event", G_CALLBACK (trace_focus), NULL);

  gtk_widget_show (dialog);

  // Runs the main loop until a response arrives; the preview's timer fires inside it, so the later
  // renders happen here.
  response = gimp_dialog_run (GIMP_DIALOG (dialog));

  gtk_widget_destroy (dialog);

  // Closing the window gives a response other than OK and so counts as cancelling.
  return response == GTK_RESPONSE_OK;
}
