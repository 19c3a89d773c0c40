// SPDX-License-Identifier: GPL-3.0-or-later
/* A test-only GIMP plug-in: moves a drawable's raw bytes to and from files,
 * makes calls to plug-in-coherence-shock that Script-Fu cannot make (other
 * argument counts and types), and stores or shows its settings block. */

#include <libgimp/gimp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

// Registers five procedures with GIMP and dispatches on the called name in run: two move a
// drawable's raw bytes between GIMP and a file, one forwards a call to the target procedure, and
// two write and read a settings block under the target's name. Results travel two ways: the
// returned status tells whether a raw transfer worked, while the other outcomes are printed to
// stdout as "shock-test-..." lines, flushed at once. The stored block lives in GIMP, not in this
// process, so a store and a later show can be separate calls.
#define TARGET_PROC "plug-in-coherence-shock"

static void query(void);
static void run(const gchar *name, gint nparams, const GimpParam *param,
                gint *nreturn_vals, GimpParam **return_vals);

// The order is fixed by libgimp: init, quit, query, run; the first two are not needed here.
const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static GimpParamDef file_args[] = {
    {GIMP_PDB_INT32, (gchar *)"run-mode", (gchar *)"run mode"},
    {GIMP_PDB_IMAGE, (gchar *)"image", (gchar *)"image"},
    {GIMP_PDB_DRAWABLE, (gchar *)"drawable", (gchar *)"drawable"},
    {GIMP_PDB_STRING, (gchar *)"filename", (gchar *)"raw bytes file"}};

// The positions are a contract: call_target reads these by index, label at 3 up to time at 8, so
// an entry inserted in the middle shifts them all.
static GimpParamDef call_args[] = {
    {GIMP_PDB_INT32, (gchar *)"run-mode", (gchar *)"run mode"},
    {GIMP_PDB_IMAGE, (gchar *)"image", (gchar *)"image"},
    {GIMP_PDB_DRAWABLE, (gchar *)"drawable", (gchar *)"drawable"},
    {GIMP_PDB_STRING, (gchar *)"label", (gchar *)"printed with the result"},
    {GIMP_PDB_INT32, (gchar *)"shape",
     (gchar *)"arguments to send (2-7); 60: six with an INT32 sigma; 61: three "
              "with drawable -1"},
    {GIMP_PDB_INT32, (gchar *)"mode", (gchar *)"run mode to send"},
    {GIMP_PDB_FLOAT, (gchar *)"sigma", (gchar *)"sigma"},
    {GIMP_PDB_FLOAT, (gchar *)"rho", (gchar *)"rho"},
    {GIMP_PDB_FLOAT, (gchar *)"time", (gchar *)"time"}};

static GimpParamDef store_args[] = {
    {GIMP_PDB_INT32, (gchar *)"run-mode", (gchar *)"run mode"},
    {GIMP_PDB_IMAGE, (gchar *)"image", (gchar *)"image"},
    {GIMP_PDB_DRAWABLE, (gchar *)"drawable", (gchar *)"drawable"},
    {GIMP_PDB_INT32, (gchar *)"size", (gchar *)"bytes to store"},
    {GIMP_PDB_INT32, (gchar *)"preview", (gchar *)"preview flag"},
    {GIMP_PDB_FLOAT, (gchar *)"sigma", (gchar *)"sigma"},
    {GIMP_PDB_FLOAT, (gchar *)"rho", (gchar *)"rho"},
    {GIMP_PDB_FLOAT, (gchar *)"time", (gchar *)"time"}};

static void install(const gchar *name, GimpParamDef *params, gint n) {
  // The NULL menu label keeps the procedure out of the menus. No return values are declared,
  // because the status is implicit in every PDB call.
  gimp_install_procedure(name, "test helper", "test helper", "tests", "tests",
                         "2026", NULL, "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, n,
                         0, params, NULL);
}

static void query(void) {
  install("plug-in-shock-test-load-raw", file_args, G_N_ELEMENTS(file_args));
  install("plug-in-shock-test-save-raw", file_args, G_N_ELEMENTS(file_args));
  install("plug-in-shock-test-call", call_args, G_N_ELEMENTS(call_args));
  install("plug-in-shock-test-store", store_args, G_N_ELEMENTS(store_args));
  // Takes just the first three entries of file_args, so this procedure has no filename.
  install("plug-in-shock-test-show-stored", file_args, 3);
}

// Returns TRUE only if the whole drawable was transferred and the file closed without error. The
// file has no header: rows follow one another without padding, so a 20x10 RGB drawable takes 600
// bytes at 8 bits per channel and 1200 at 16.
static gboolean move_raw(gint32 drawable_id, const gchar *filename,
                         gboolean load) {
  GimpDrawable *d = gimp_drawable_get(drawable_id);
  gint bpp = gimp_drawable_bpp(drawable_id);
  // The cast comes first so that the product is computed in gsize rather than in gint.
  gsize n = (gsize)d->width * d->height * bpp;
  std::vector<guchar> bytes(n);
  GimpPixelRgn rgn;
  gboolean ok = FALSE;
  FILE *f = fopen(filename, load ? "rb" : "wb");

  if (f) {
    // load doubles as the dirty flag, since tiles are to be sent back only when loading. The last
    // FALSE selects the drawable itself instead of its shadow tiles, so no merge step follows.
    gimp_pixel_rgn_init(&rgn, d, 0, 0, d->width, d->height, load, FALSE);
    if (load) {
      // A file that is too short leaves the drawable untouched; bytes beyond n are not read.
      ok = fread(bytes.data(), 1, n, f) == n;
      if (ok)
        gimp_pixel_rgn_set_rect(&rgn, bytes.data(), 0, 0, d->width, d->height);
    } else {
      gimp_pixel_rgn_get_rect(&rgn, bytes.data(), 0, 0, d->width, d->height);
      ok = fwrite(bytes.data(), 1, n, f) == n;
    }
    // fclose stands first so that it runs even after a failed transfer; it can also report a
    // buffered write that failed late.
    ok = (fclose(f) == 0) && ok;
  }
  // The flush sends the changed tiles to GIMP, and must come before the update that announces the
  // new area and before the detach that frees d.
  if (load && ok) {
    gimp_drawable_flush(d);
    gimp_drawable_update(drawable_id, 0, 0, d->width, d->height);
  }
  gimp_drawable_detach(d);
  return ok;
}

/* Script-Fu has no literal for these: -1000 stands for NaN, -1001 for
 * infinity. */
static gdouble decode(gdouble v) {
  // Exact comparison works because both markers are whole numbers that a double holds exactly.
  if (v == -1000.0)
    return NAN;
  if (v == -1001.0)
    return INFINITY;
  return v;
}

static void call_target(const GimpParam *param) {
  const gchar *label = param[3].data.d_string;
  gint shape = param[4].data.d_int32;
  // Shapes 60 and 61 are codes, not counts: they send 6 and 3 arguments. Any other value is the
  // count itself, and args has room for 7.
  gint n = shape == 60 ? 6 : shape == 61 ? 3 : shape;
  GimpParam args[7];
  GimpParam *ret;
  gint nret;

  args[0].type = GIMP_PDB_INT32;
  args[0].data.d_int32 = param[5].data.d_int32;
  args[1].type = GIMP_PDB_IMAGE;
  args[1].data.d_image = param[1].data.d_image;
  args[2].type = GIMP_PDB_DRAWABLE;
  args[2].data.d_drawable = param[2].data.d_drawable;
  args[3].type = GIMP_PDB_FLOAT;
  args[3].data.d_float = decode(param[6].data.d_float);
  args[4].type = GIMP_PDB_FLOAT;
  args[4].data.d_float = decode(param[7].data.d_float);
  args[5].type = GIMP_PDB_FLOAT;
  args[5].data.d_float = decode(param[8].data.d_float);
  args[6].type = GIMP_PDB_FLOAT;
  args[6].data.d_float = 0.5;
  if (shape == 61)
    args[2].data.d_drawable = -1;
  // Both the type tag and the union member change, so the call is well formed but carries an
  // integer where the other shapes send a float.
  if (shape == 60) {
    args[3].type = GIMP_PDB_INT32;
    args[3].data.d_int32 = 2;
  }

  ret = gimp_run_procedure2(TARGET_PROC, &nret, n, args);
  // A status of -1 means that nothing came back. The message is printed only if the second return
  // value is a string.
  printf("shock-test-call %s: status=%d message=%s\n", label,
         nret > 0 ? (gint)ret[0].data.d_status : -1,
         nret > 1 && ret[1].type == GIMP_PDB_STRING ? ret[1].data.d_string
                                                    : "");
  fflush(stdout);
  gimp_destroy_params(ret, nret);
}

// Copied as raw bytes into and out of GIMP's data store, so field order, types and padding are all
// part of the format.
typedef struct {
  gint preview;
  gdouble sigma;
  gdouble rho;
  gdouble time;
} StoredVals;

static void store(const GimpParam *param) {
  StoredVals vals;
  guchar block[64];
  // Limited to the size of block: a request for 0 stores 1 byte, one for 100 stores 64. A size
  // below sizeof vals cuts the settings short, and a larger one adds zero bytes after them.
  gint size = CLAMP(param[3].data.d_int32, 1, 64);

  // Clears the padding between the fields too, so that equal settings give equal bytes.
  memset(&vals, 0, sizeof vals);
  vals.preview = param[4].data.d_int32;
  vals.sigma = decode(param[5].data.d_float);
  vals.rho = decode(param[6].data.d_float);
  vals.time = decode(param[7].data.d_float);
  memset(block, 0, sizeof block);
  memcpy(block, &vals, sizeof vals);
  gimp_procedural_db_set_data(TARGET_PROC, block, size);
}

static void show_stored(void) {
  StoredVals vals;
  gint size = gimp_procedural_db_get_data_size(TARGET_PROC);

  memset(&vals, 0, sizeof vals);
  // GIMP copies the entire stored block, whatever its length, so it is fetched only when it fits
  // vals exactly. For other sizes the line shows the real size with zeros for the settings.
  if (size == (gint)sizeof vals)
    gimp_procedural_db_get_data(TARGET_PROC, &vals);
  printf("shock-test-stored: size=%d preview=%d sigma=%g rho=%g time=%g\n",
         size, vals.preview, vals.sigma, vals.rho, vals.time);
  fflush(stdout);
}

static void run(const gchar *name, gint nparams, const GimpParam *param,
                gint *nreturn_vals, GimpParam **return_vals) {
  // Static because libgimp reads the values after run has returned.
  static GimpParam values[1];
  gboolean ok = TRUE;

  (void)nparams;
  /* Raw bytes at the drawable's real bit depth. */
  gimp_plugin_enable_precision();
  if (!strcmp(name, "plug-in-shock-test-load-raw"))
    ok = move_raw(param[2].data.d_drawable, param[3].data.d_string, TRUE);
  else if (!strcmp(name, "plug-in-shock-test-save-raw")) {
    ok = move_raw(param[2].data.d_drawable, param[3].data.d_string, FALSE);
    printf("shock-test-saved: %s precision=%d bpp=%d dirty=%d\n",
           param[3].data.d_string,
           (gint)gimp_image_get_precision(param[1].data.d_image),
           gimp_drawable_bpp(param[2].data.d_drawable),
           (gint)gimp_image_is_dirty(param[1].data.d_image));
    fflush(stdout);
  } else if (!strcmp(name, "plug-in-shock-test-call"))
    call_target(param);
  else if (!strcmp(name, "plug-in-shock-test-store"))
    store(param);
  else
    show_stored();

  // ok changes only in the raw transfers. A call that the target refuses still returns success
  // here, and its status appears in the printed line.
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = ok ? GIMP_PDB_SUCCESS : GIMP_PDB_EXECUTION_ERROR;
  *nreturn_vals = 1;
  *return_vals = values;
}
