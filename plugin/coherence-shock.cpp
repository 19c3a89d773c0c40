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

#include "filter/filter.hpp"
#include "filter/shock_raw.h"

#define PLUG_IN_PROC   "plug-in-coherence-shock"
#define PLUG_IN_BINARY "shock-filter"
#define PLUG_IN_ROLE   "shock-filter"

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

static void     query                      (void);
static void     run                        (const gchar      *name,
                                            gint              nparams,
                                            const GimpParam  *param,
                                            gint             *nreturn_vals,
                                            GimpParam       **return_vals);
static gboolean shock                      (GimpDrawable     *drawable,
                                            GimpPreview      *preview);
static gboolean shock_dialog               (GimpDrawable     *drawable);
static void     sigma_adj_changed_callback (GtkAdjustment    *adjustment,
                                            GtkWidget        *rho_spin);
static void     bind_rho_toggled_callback  (GtkToggleButton  *toggle,
                                            GtkWidget        *rho_spin);
static void     shock_preview              (GimpDrawable     *drawable,
                                            GimpPreview      *preview);
static void     gegl_path_init             (void);

static ShockVals bvals =
{
  1,    /* preview */
  1.0,  /* sigma   */
  4.0,  /* rho     */
  8.0   /* time    */
};

static GimpParam values[2];
static gboolean  use_gegl = FALSE;  /* high bit depth: GEGL buffers */
static gchar    *error_message = NULL;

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

MAIN ()

static void
query (void)
{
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

/* Fails with a message naming the setting, its value and what is allowed.
 * The limits keep the step count and the smoothing radii within an int. */
static gboolean
check_scale (const gchar *what,
             gdouble      value)
{
  if (std::isfinite (value) && value > 0.0 &&
      std::ceil (3.0 * value) <= (gdouble) INT_MAX)
    return TRUE;

  g_free (error_message);
  error_message =
    g_strdup_printf ("Shock filter: %s is %g; it must be a finite number "
                     "greater than 0 and at most %d",
                     what, value, INT_MAX / 3);
  return FALSE;
}

static gboolean
check_time (gdouble value)
{
  if (std::isfinite (value) &&
      std::ceil (2.0 * value) <= (gdouble) INT_MAX &&
      std::ceil (2.0 * value) >= (gdouble) INT_MIN)
    return TRUE;

  g_free (error_message);
  error_message =
    g_strdup_printf ("Shock filter: time is %g; it must be a finite number "
                     "from %d to %d (0 or less changes nothing)",
                     value, INT_MIN / 2, INT_MAX / 2);
  return FALSE;
}

static gboolean
check_settings (gdouble sigma,
                gdouble rho,
                gdouble time)
{
  return (check_scale ("sigma", sigma) &&
          check_scale ("rho", rho) &&
          check_time (time));
}

/* Takes the stored settings only when they are a whole, sane block. */
static void
fetch_stored_settings (void)
{
  ShockVals stored;

  if (gimp_procedural_db_get_data_size (PLUG_IN_PROC) != sizeof (ShockVals))
    return;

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

  if (nparams != 6)
    return GIMP_PDB_SUCCESS;

  for (i = 3; i < 6; i++)
    if (param[i].type != GIMP_PDB_FLOAT)
      {
        g_free (error_message);
        error_message =
          g_strdup_printf ("Shock filter: %s (argument %d) must be a FLOAT",
                           names[i - 3], i + 1);
        return GIMP_PDB_CALLING_ERROR;
      }

  if (! check_settings (param[3].data.d_float,
                        param[4].data.d_float,
                        param[5].data.d_float))
    return GIMP_PDB_CALLING_ERROR;

  bvals.sigma = param[3].data.d_float;
  bvals.rho   = param[4].data.d_float;
  bvals.time  = param[5].data.d_float;

  return GIMP_PDB_SUCCESS;
}

static void
run (const gchar      *name,
     gint              nparams,
     const GimpParam  *param,
     gint             *nreturn_vals,
     GimpParam       **return_vals)
{
  GimpPDBStatusType  status = GIMP_PDB_SUCCESS;
  GimpRunMode        run_mode;
  GimpDrawable      *drawable;
  gint32             drawable_id;

  (void) name;

  *nreturn_vals = 1;
  *return_vals  = values;

  values[0].type          = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;

  if (nparams < 3)
    {
      error_message = g_strdup_printf ("Shock filter: %d arguments given; "
                                       "it needs run-mode, image and "
                                       "drawable", nparams);
      status = GIMP_PDB_CALLING_ERROR;
      goto out;
    }

  run_mode    = (GimpRunMode) param[0].data.d_int32;
  drawable_id = param[2].data.d_drawable;

  if (gimp_drawable_is_indexed (drawable_id))
    {
      error_message = g_strdup ("Shock filter works on RGB and grayscale "
                                "layers; convert an indexed image to RGB "
                                "first (Image > Mode > RGB)");
      status = GIMP_PDB_EXECUTION_ERROR;
      goto out;
    }

  if ((guint) run_mode == GIMP_RUN_NONINTERACTIVE)
    {
      status = take_passed_settings (nparams, param);
      if (status != GIMP_PDB_SUCCESS)
        goto out;
    }

  use_gegl = (gimp_image_get_precision (gimp_item_get_image (drawable_id)) !=
              GIMP_PRECISION_U8_GAMMA);
  if (use_gegl)
    gegl_path_init ();

  drawable = gimp_drawable_get (drawable_id);

  switch ((guint) run_mode)
    {
    case GIMP_RUN_INTERACTIVE:
      fetch_stored_settings ();
      if (! shock_dialog (drawable))
        {
          gimp_drawable_detach (drawable);
          goto out;
        }
      break;

    case GIMP_RUN_NONINTERACTIVE:
      break;

    case GIMP_RUN_WITH_LAST_VALS:
      fetch_stored_settings ();
      break;

    default:
      break;
    }

  if (! shock (drawable, NULL))
    status = GIMP_PDB_EXECUTION_ERROR;

  gimp_displays_flush ();
  gimp_drawable_detach (drawable);

  if (status == GIMP_PDB_SUCCESS && (guint) run_mode == GIMP_RUN_INTERACTIVE)
    gimp_procedural_db_set_data (PLUG_IN_PROC, &bvals, sizeof (ShockVals));

 out:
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
  gchar *value = gimp_gimprc_query ("num-processors");
  gint   n     = value ? atoi (value) : 0;

  g_free (value);
  return n > 0 ? n : 0;
}

static void
progress_update (gdouble fraction)
{
  gimp_progress_update (fraction);
}

/* Images of 8-bit perceptual precision go through pixel regions; every
 * other precision (use_gegl) through GEGL buffers as perceptual floats, so
 * that nothing is quantised to 8 bits. run() decides before the drawable is
 * fetched: asking the precision switches the plug-in to real bit depths. */
static void
gegl_path_init (void)
{
  static gboolean done = FALSE;

  if (! done)
    gegl_init (NULL, NULL);
  done = TRUE;
}

/* The drawable's channels as perceptual samples of the given type, in the
 * drawable's own colour space. */
static const Babl *
perceptual_format (gint32       drawable_id,
                   const gchar *type)
{
  gchar      *name;
  const Babl *format;

  name = g_strdup_printf ("%s%s %s",
                          gimp_drawable_is_rgb (drawable_id) ? "R'G'B'" : "Y'",
                          gimp_drawable_has_alpha (drawable_id) ? "A" : "",
                          type);
  format = babl_format_with_space (name, gimp_drawable_get_format (drawable_id));
  g_free (name);

  return format;
}

static gint
channel_count (gint32 drawable_id)
{
  return ((gimp_drawable_is_rgb (drawable_id) ? 3 : 1) +
          (gimp_drawable_has_alpha (drawable_id) ? 1 : 0));
}

static gboolean
report_failure (const std::exception &e)
{
  g_free (error_message);
  error_message = g_strdup_printf ("Shock filter failed: %s", e.what ());
  return FALSE;
}

/* Reads and filters a rectangle of an 8-bit drawable; the caller frees the
 * returned buffer, NULL when the filter could not run. */
static guchar *
filter_rect_bytes (GimpDrawable *drawable,
                   gint          x,
                   gint          y,
                   gint          w,
                   gint          h)
{
  GimpPixelRgn  src_rgn;
  gint          bpp = gimp_drawable_bpp (drawable->drawable_id);
  guchar       *buffer;
  gint          i;

  gimp_tile_cache_ntiles (2 * (drawable->width / gimp_tile_width ()) + 2);
  gimp_pixel_rgn_init (&src_rgn, drawable, x, y, w, h, FALSE, FALSE);

  buffer = (guchar *) g_malloc ((gsize) h * w * bpp);
  for (i = 0; i < h; i++)
    gimp_pixel_rgn_get_row (&src_rgn, buffer + (gsize) i * w * bpp,
                            x, y + i, w);

  printf ("Shocking raw filter: %f %f %f\n", bvals.sigma, bvals.rho, bvals.time);
  fflush (stdout);

  try
    {
      shock_raw_threads (buffer, w, h, bpp, bvals.sigma, bvals.rho, bvals.time,
                         progress_update, thread_count ());
    }
  catch (const std::exception &e)
    {
      report_failure (e);
      g_free (buffer);
      return NULL;
    }
  return buffer;
}

/* Reads and filters a rectangle as perceptual floats through GEGL. */
static gboolean
filter_rect_floats (gint32  drawable_id,
                    gint    x,
                    gint    y,
                    gint    w,
                    gint    h,
                    Image  &image)
{
  GeglBuffer          *src    = gimp_drawable_get_buffer (drawable_id);
  const GeglRectangle  rect   = { x, y, w, h };

  printf ("Shocking raw filter: %f %f %f\n", bvals.sigma, bvals.rho, bvals.time);
  printf ("dt: %lf\n", step_plan (bvals.time).dt);
  fflush (stdout);

  try
    {
      image = Image (w, h, channel_count (drawable_id));
      gegl_buffer_get (src, &rect, 1.0, perceptual_format (drawable_id, "float"),
                       image.data.get (), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      g_object_unref (src);
      shock_filter_image (image, bvals.sigma, bvals.rho, bvals.time,
                          progress_update, thread_count ());
      progress_update (1.0);
    }
  catch (const std::exception &e)
    {
      return report_failure (e);
    }
  return TRUE;
}

/* Filters the selection's bounding box into the drawable as one undo step.
 * Returns FALSE, with the drawable untouched, when the filter could not
 * run. */
static gboolean
shock_selection (GimpDrawable *drawable)
{
  gint32 id = drawable->drawable_id;
  gint   x1, y1, x2, y2, x, y, w, h;

  gimp_progress_init ("Shocking...");
  gimp_drawable_mask_bounds (id, &x1, &y1, &x2, &y2);
  x = x1;
  y = y1;
  w = x2 - x1;
  h = y2 - y1;

  if (! use_gegl)
    {
      GimpPixelRgn  dest_rgn;
      gint          bpp = gimp_drawable_bpp (id);
      guchar       *buffer = filter_rect_bytes (drawable, x, y, w, h);
      gint          i;

      if (! buffer)
        return FALSE;

      /* The rows go back exactly as the filter left them. */
      gimp_pixel_rgn_init (&dest_rgn, drawable, x, y, w, h, TRUE, TRUE);
      for (i = 0; i < h; i++)
        gimp_pixel_rgn_set_row (&dest_rgn, buffer + (gsize) i * w * bpp,
                                x, y + i, w);
      g_free (buffer);
      gimp_drawable_flush (drawable);
    }
  else
    {
      const GeglRectangle  rect = { x, y, w, h };
      Image                image (0, 0, 0);
      GeglBuffer          *shadow;

      if (! filter_rect_floats (id, x, y, w, h, image))
        return FALSE;

      /* Written back at the drawable's own precision; releasing the shadow
       * buffer flushes it. */
      shadow = gimp_drawable_get_shadow_buffer (id);
      gegl_buffer_set (shadow, &rect, 0, perceptual_format (id, "float"),
                       image.data.get (), GEGL_AUTO_ROWSTRIDE);
      g_object_unref (shadow);
    }

  gimp_drawable_merge_shadow (id, TRUE);
  gimp_drawable_update (id, x, y, w, h);

  return TRUE;
}

/* Pixels beyond this many around the preview are not rendered: with more
 * the render would take seconds. Within it the preview equals the result. */
static const gint preview_margin_cap = 512;

/* How far the filter carries a change: per step, the larger smoothing
 * radius plus the tensor's and the update's one-pixel differences. */
static gint
preview_margin (void)
{
  gint   steps  = step_plan (bvals.time).steps;
  gint   radius = MAX (gauss_radius (bvals.sigma), gauss_radius (bvals.rho));
  gint64 margin = (gint64) MAX (steps, 0) * (radius + 2);

  return (gint) MIN (margin, (gint64) preview_margin_cap);
}

/* Debugging aid: with SHOCK_PREVIEW_DUMP set, every render also writes what
 * the preview shows to that file ("x y w h channels" on a line, then the
 * 8-bit samples). */
static void
dump_preview (const guchar *pixels,
              gint          x,
              gint          y,
              gint          w,
              gint          h,
              gint          channels)
{
  const gchar *path = g_getenv ("SHOCK_PREVIEW_DUMP");
  gchar       *tmp;
  FILE        *f;

  if (! path || ! *path)
    return;

  tmp = g_strconcat (path, ".partial", NULL);
  f = fopen (tmp, "wb");
  if (f)
    {
      fprintf (f, "%d %d %d %d %d\n", x, y, w, h, channels);
      fwrite (pixels, 1, (gsize) w * h * channels, f);
      if (fclose (f) == 0)
        rename (tmp, path);
    }
  g_free (tmp);
}

/* Renders the preview's area. It filters that area with a margin of context,
 * clipped to the selection's bounding box (what OK filters), so the pixels
 * it shows are the pixels OK will produce; pixels outside the selection
 * show unchanged. */
static void
shock_preview_area (GimpDrawable *drawable,
                    GimpPreview  *preview)
{
  gint32  id       = drawable->drawable_id;
  gint    channels = channel_count (id);
  gint    px, py, pw, ph;
  gint    sx1, sy1, sx2, sy2;
  gint    m, rx1, ry1, rx2, ry2, rw, rh;
  gint    row, ix1, iy1, ix2, iy2;
  guchar *shown;

  gimp_preview_get_position (preview, &px, &py);
  gimp_preview_get_size (preview, &pw, &ph);
  gimp_drawable_mask_bounds (id, &sx1, &sy1, &sx2, &sy2);

  m   = preview_margin ();
  rx1 = MAX (px - m, sx1);
  ry1 = MAX (py - m, sy1);
  rx2 = MIN (px + pw + m, sx2);
  ry2 = MIN (py + ph + m, sy2);
  rw  = rx2 - rx1;
  rh  = ry2 - ry1;

  /* The visible pixels inside the selection come from the filtered area. */
  ix1 = MAX (px, rx1);
  iy1 = MAX (py, ry1);
  ix2 = MIN (px + pw, rx2);
  iy2 = MIN (py + ph, ry2);

  shown = (guchar *) g_malloc ((gsize) pw * ph * channels);

  if (! use_gegl)
    {
      GimpPixelRgn  rgn;
      guchar       *filtered = NULL;

      gimp_pixel_rgn_init (&rgn, drawable, px, py, pw, ph, FALSE, FALSE);
      gimp_pixel_rgn_get_rect (&rgn, shown, px, py, pw, ph);
      if (rw > 0 && rh > 0)
        filtered = filter_rect_bytes (drawable, rx1, ry1, rw, rh);
      if (filtered)
        for (row = iy1; row < iy2; row++)
          memcpy (shown + ((gsize) (row - py) * pw + (ix1 - px)) * channels,
                  filtered + ((gsize) (row - ry1) * rw + (ix1 - rx1)) * channels,
                  (gsize) (ix2 - ix1) * channels);
      g_free (filtered);
    }
  else
    {
      const GeglRectangle  visible = { px, py, pw, ph };
      const Babl          *u8      = perceptual_format (id, "u8");
      GeglBuffer          *src     = gimp_drawable_get_buffer (id);
      Image                image (0, 0, 0);

      gegl_buffer_get (src, &visible, 1.0, u8, shown,
                       GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      g_object_unref (src);
      if (rw > 0 && rh > 0 &&
          filter_rect_floats (id, rx1, ry1, rw, rh, image))
        {
          const Babl *fish = babl_fish (perceptual_format (id, "float"), u8);

          for (row = iy1; row < iy2; row++)
            babl_process (fish,
                          image.data.get () +
                            ((gsize) (row - ry1) * rw + (ix1 - rx1)) * channels,
                          shown + ((gsize) (row - py) * pw + (ix1 - px)) * channels,
                          ix2 - ix1);
        }
    }

  gimp_preview_draw_buffer (preview, shown, pw * channels);
  dump_preview (shown, px, py, pw, ph, channels);
  g_free (shown);
}

/* Filters the selection into the drawable (preview NULL) or renders the
 * preview's area. */
static gboolean
shock (GimpDrawable *drawable,
       GimpPreview  *preview)
{
  if (preview)
    {
      shock_preview_area (drawable, preview);
      return TRUE;
    }
  return shock_selection (drawable);
}

/* The "invalidated" handler; the swapped connection hands the drawable
 * first. */
static void
shock_preview (GimpDrawable *drawable,
               GimpPreview  *preview)
{
  shock (drawable, preview);
}

static void
preview_update_toggled (GimpPreview *preview,
                        GParamSpec  *pspec,
                        gpointer     data)
{
  (void) pspec;
  (void) data;
  bvals.preview = gimp_preview_get_update (preview);
}

static void
sigma_adj_changed_callback (GtkAdjustment *adjustment,
                            GtkWidget     *rho_spin)
{
  /* Bound means the rho field is read-only. */
  if (gtk_widget_is_sensitive (rho_spin))
    return;

  gtk_spin_button_set_value (GTK_SPIN_BUTTON (rho_spin),
                             gtk_adjustment_get_value (adjustment) * 4.0);
}

static void
bind_rho_toggled_callback (GtkToggleButton *toggle,
                           GtkWidget       *rho_spin)
{
  gtk_widget_set_sensitive (rho_spin, ! gtk_toggle_button_get_active (toggle));
}

static GtkWidget *
add_labelled_spin (GtkWidget      *row,
                   const gchar    *mnemonic,
                   gdouble         value,
                   gdouble         lower,
                   gdouble         upper,
                   GtkObject     **adjustment)
{
  GtkWidget *label;
  GtkWidget *spin;

  label = gtk_label_new_with_mnemonic (mnemonic);
  gtk_box_pack_start (GTK_BOX (row), label, FALSE, FALSE, 6);
  gtk_label_set_justify (GTK_LABEL (label), GTK_JUSTIFY_RIGHT);
  gtk_widget_show (label);

  spin = gimp_spin_button_new (adjustment, value, lower, upper,
                               1.0, 1.0, 1.0, 5.0, 1);
  gtk_box_pack_start (GTK_BOX (row), spin, FALSE, FALSE, 0);
  gtk_label_set_mnemonic_widget (GTK_LABEL (label), spin);
  gtk_widget_show (spin);

  return spin;
}

static gboolean
shock_dialog (GimpDrawable *drawable)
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
  preview = gimp_drawable_preview_new_from_drawable_id (drawable->drawable_id);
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

  add_labelled_spin (row, "_Sigma:", bvals.sigma, 0.1, 32.0, &sigma_adj);
  add_labelled_spin (row, "_Time:", bvals.time, 1.0, 40.0, &time_adj);

  row = gtk_hbox_new (FALSE, 0);
  gtk_container_add (GTK_CONTAINER (param_vbox), row);
  gtk_widget_show (row);

  rho_spin = add_labelled_spin (row, "_Rho:", bvals.rho, 1.0, 32.0, &rho_adj);

  bind_rho = gtk_check_button_new_with_label ("Bind rho");
  gtk_box_pack_start (GTK_BOX (row), bind_rho, FALSE, FALSE, 0);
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
  g_signal_connect_data (sigma_adj, "value_changed",
                         G_CALLBACK (sigma_adj_changed_callback), rho_spin,
                         NULL, (GConnectFlags) 0);
  g_signal_connect_data (rho_adj, "value_changed",
                         G_CALLBACK (gimp_double_adjustment_update), &bvals.rho,
                         NULL, (GConnectFlags) 0);

  fprintf (stderr, "preview: %d\n", GIMP_IS_PREVIEW (preview) ? 1 : 0);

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

  g_signal_connect_data (preview, "invalidated",
                         G_CALLBACK (shock_preview), drawable,
                         NULL, G_CONNECT_SWAPPED);
  g_signal_connect_data (sigma_adj, "value_changed",
                         G_CALLBACK (gimp_preview_invalidate), preview,
                         NULL, G_CONNECT_SWAPPED);
  g_signal_connect_data (time_adj, "value_changed",
                         G_CALLBACK (gimp_preview_invalidate), preview,
                         NULL, G_CONNECT_SWAPPED);

  shock (drawable, GIMP_PREVIEW (preview));

  g_signal_connect_data (sigma_adj, "value_changed",
                         G_CALLBACK (gimp_double_adjustment_update), &bvals.sigma,
                         NULL, (GConnectFlags) 0);
  g_signal_connect_data (time_adj, "value_changed",
                         G_CALLBACK (gimp_double_adjustment_update), &bvals.time,
                         NULL, (GConnectFlags) 0);

  gtk_widget_show (dialog);

  response = gimp_dialog_run (GIMP_DIALOG (dialog));

  gtk_widget_destroy (dialog);

  return response == GTK_RESPONSE_OK;
}
