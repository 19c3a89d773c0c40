# SPDX-License-Identifier: GPL-3.0-or-later
"""The Krita plug-in in the real Krita, run by kritarunner:
    kritarunner -s krita_check -- SHOCK_FILTER WORK_DIR
WORK_DIR holds rgb.png, rgba.png, grey.png, rgb16.png, rgbf.tif (32-bit
float) and rgbh.exr (half float). Every case's new
layer is compared byte for byte with shock-filter's output on the same
file, opened in Krita too. Prints "krita-check: PASSED" when all passed."""

import ctypes
import os
import subprocess
import sys
import threading
import traceback

from krita import Krita
from PyQt5.QtCore import QEventLoop, Qt
from PyQt5.QtWidgets import QApplication, QDialogButtonBox

from coherence_shock_krita import library
from coherence_shock_krita.dialog import ShockDialog
from coherence_shock_krita.layer_filter import filter_layer
from coherence_shock_krita.library import Cancelled, ShockError

failures = []


def check(ok, what):
    print("krita-check: %s: %s" % ("ok" if ok else "FAILED", what))
    sys.stdout.flush()
    if not ok:
        failures.append(what)


def open_doc(path):
    doc = Krita.instance().openDocument(path)
    if doc is None:
        raise RuntimeError("Krita could not open " + path)
    doc.setBatchmode(True)
    return doc


def layer(doc):
    return doc.topLevelNodes()[0]


def pixels(node, doc):
    return bytes(node.pixelData(0, 0, doc.width(), doc.height()))


def tool_args(values):
    args = []
    for name, value in values.items():
        if isinstance(value, bool):
            args.append("--%s=%s" % (name, "true" if value else "false"))
        else:
            args.append("--%s=%r" % (name, value))
    return args


def tool_result(tool, source, output, values):
    subprocess.run([tool, "--quiet", "--threads=2"] + tool_args(values) +
                   [source, output], check=True)
    doc = open_doc(output)
    return doc, layer(doc)


def differing(a, b):
    return sum(1 for x, y in zip(a, b) if x != y) + abs(len(a) - len(b))


def whole_layer_cases(tool, work):
    """(what, file, settings): the tool reads the same file."""
    defaults = {}
    linked = {"sigma": 1.5, "rho": 3, "time": 4, "link-channels": True}
    cases = [
        ("U8 RGB, defaults", "rgb.png", defaults),
        ("U8 RGB, link channels", "rgb.png", {"time": 3, "link-channels": True}),
        ("U8 RGBA (alpha varies), link channels", "rgba.png", linked),
        ("U8 grey", "grey.png", {"sigma": 0.7, "time": 5}),
        ("U16 RGB, link channels", "rgb16.png", linked),
        ("F32 RGB (linear)", "rgbf.tif", {"time": 3}),
        ("F32 RGB (linear), link channels", "rgbf.tif", linked),
        ("F16 RGBA (linear, half EXR), link channels", "rgbh.exr", linked),
    ]
    for what, name, values in cases:
        source = "%s/%s" % (work, name)
        doc = open_doc(source)
        original = layer(doc)
        before = pixels(original, doc)
        new = filter_layer(doc, original, values, threads=2)
        tool_doc, tool_layer = tool_result(tool, source,
                                           source + ".tool." + source[-3:],
                                           values)
        space = (new.colorModel(), new.colorDepth())
        check(space == (original.colorModel(), original.colorDepth()) and
              space == (tool_layer.colorModel(), tool_layer.colorDepth()),
              "%s: the new layer is %s %s as the original" % ((what,) + space))
        got, want = pixels(new, doc), pixels(tool_layer, tool_doc)
        check(got == want, "%s: the new layer equals shock-filter's "
              "(%d of %d bytes differ)" % (what, differing(got, want),
                                           len(want)))
        check(pixels(original, doc) == before and
              doc.topLevelNodes()[1].name() == new.name(),
              "%s: the original stays, the new layer '%s' is above it" %
              (what, new.name()))
        tool_doc.close()
        doc.close()


def selection_case(tool, work):
    from krita import Selection
    values = {"sigma": 1, "rho": 2, "time": 3}
    doc = open_doc(work + "/rgba.png")
    original = layer(doc)
    before = pixels(original, doc)
    sel = Selection()
    sel.select(30, 20, 41, 27, 255)
    doc.setSelection(sel)
    tool_doc, tool_layer = tool_result(tool, work + "/rgba.png",
                                       work + "/selection.tool.png", values)
    whole = pixels(tool_layer, tool_doc)
    new = filter_layer(doc, original, values)
    got = pixels(new, doc)
    w = doc.width()
    inside = outside = 0
    for y in range(doc.height()):
        for x in range(w):
            i = (y * w + x) * 4
            want = whole if 30 <= x < 71 and 20 <= y < 47 else before
            if got[i:i + 4] != want[i:i + 4]:
                if want is whole:
                    inside += 1
                else:
                    outside += 1
    check(inside == 0, "selection: its bounds equal shock-filter's on the "
          "whole image (%d pixels differ)" % inside)
    check(outside == 0, "selection: the rest of the new layer is the "
          "original (%d pixels differ)" % outside)
    # Only the window the reach needs is read.
    from coherence_shock_krita.layer_filter import Job
    reach = library.library().shock_reach
    reach.restype = ctypes.c_longlong
    reach.argtypes = [ctypes.c_double] * 3
    r = reach(1, 2, 3)
    job = Job(doc, original, values)
    want = (max(0, 30 - r), max(0, 20 - r))
    want += (min(w, 71 + r) - want[0], min(doc.height(), 47 + r) - want[1])
    check(job.window == want, "selection: the window read is %r, the bounds "
          "grown by the reach of %d within the image: %r" %
          (job.window, r, want))
    tool_doc.close()
    doc.close()


def bad_sample_case(tool, work):
    """A float layer's NaN, infinity or too large sample is refused by its
    place, the document unchanged."""
    import struct
    doc = open_doc(work + "/rgbf.tif")
    original = layer(doc)
    sample = library.status_message(library.STATUS_BAD_SAMPLE)
    for value, text in ((float("nan"), "NaN"), (float("-inf"), "infinite"),
                        (1e30, "1e+30")):
        # Green of the pixel at column 5, row 7.
        pixel = bytearray(original.pixelData(5, 7, 1, 1))
        pixel[4:8] = struct.pack("=f", value)
        original.setPixelData(bytes(pixel), 5, 7, 1, 1)
        before = pixels(original, doc)
        try:
            filter_layer(doc, original, {})
            message = "(filtered)"
        except ShockError as e:
            message = str(e)
        want = "The layer's green sample at row 7, column 5 is %s; %s" % (
            text, sample)
        check(message == want and len(doc.topLevelNodes()) == 1 and
              pixels(original, doc) == before,
              "%s sample: refused, the document unchanged: %r" % (text,
                                                                  message))
    doc.close()


def wait_for_run(dialog):
    loop = QEventLoop()
    outcome = []
    dialog.run_ended.connect(lambda o: (outcome.append(o), loop.quit()))
    loop.exec_()
    return outcome[0]


def dialog_cases(tool, work):
    doc = open_doc(work + "/rgb.png")
    original = layer(doc)
    before = pixels(original, doc)
    names = [s.name for s in library.settings()]

    dialog = ShockDialog(doc, original)
    check(sorted(dialog.fields) == sorted(names),
          "dialog: one field per setting of the library's table")
    # Cancel: the run waits at its first progress call until Cancel has
    # been pressed, so the stop always falls within the run.
    gate = threading.Event()
    dialog.start({"time": 8})
    dialog.worker.progressed.connect(lambda f: gate.wait(60),
                                     Qt.DirectConnection)
    cancel = dialog.buttons.button(QDialogButtonBox.Cancel)
    dialog.worker.progressed.connect(lambda f: (cancel.click(), gate.set()))
    outcome = wait_for_run(dialog)
    check(outcome == "cancelled" and len(doc.topLevelNodes()) == 1 and
          pixels(original, doc) == before,
          "dialog: Cancel during a run leaves the document unchanged (%s, "
          "%d layers)" % (outcome, len(doc.topLevelNodes())))

    # OK: the run on the dialog's thread, the new layer made on Krita's.
    dialog = ShockDialog(doc, original)
    dialog.fields["time"].setValue(2)
    dialog.fields["link-channels"].setChecked(True)
    dialog.buttons.button(QDialogButtonBox.Ok).click()
    outcome = wait_for_run(dialog)
    tool_doc, tool_layer = tool_result(
        tool, work + "/rgb.png", work + "/dialog.tool.png",
        dict(dialog.values()))
    check(outcome == "done" and dialog.layer is not None and
          pixels(dialog.layer, doc) == pixels(tool_layer, tool_doc),
          "dialog: OK gives shock-filter's bytes in a new layer (%s)" %
          outcome)
    tool_doc.close()

    # Bad settings and layers: a message box, no run, no new layer.
    cmyk = open_doc(work + "/rgb.png")
    cmyk.setColorSpace("CMYKA", "U8", "")
    bad = [
        ("sigma -1", doc, {"sigma": -1}, "sigma is -1; it must be a number "
         "from 0.01 to 100"),
        ("time 1000.5", doc, {"time": 1000.5}, "time is 1000.5"),
        ("rho not a number", doc, {"rho": "wide"}, "rho is 'wide'"),
        ("a CMYK layer", cmyk, {}, "colour model is CMYKA"),
    ]
    for what, d, values, message in bad:
        count = len(d.topLevelNodes())
        dialog = ShockDialog(d, layer(d))
        started = dialog.start(values)
        QApplication.processEvents()
        box = dialog.message_box
        shown = box.text() if box is not None and box.isVisible() else ""
        check(not started and message in shown and
              len(d.topLevelNodes()) == count,
              "dialog: %s gets a message: %r" % (what, shown))
        if box is not None:
            box.close()
    try:
        filter_layer(doc, original, {"sigma": 200})
        check(False, "scripts: sigma 200 is refused")
    except ShockError as e:
        check("sigma is 200" in str(e), "scripts: sigma 200 is refused: %s" % e)
    try:
        filter_layer(doc, original, {}, go_on=lambda f: False)
        check(False, "scripts: a stop is reported")
    except Cancelled:
        check(len(doc.topLevelNodes()) == 2, "scripts: a stopped run adds "
              "no layer")
    cmyk.close()
    doc.close()


def zip_case(tool, work):
    """The zip through Krita's own importer (Tools > Scripts > Import Python
    Plugin from File...): the plug-in and the library it loads land in the
    profile's pykrita folder."""
    path = os.environ.get("SHOCK_KRITA_ZIP")
    if not path:
        print("krita-check: the zip is not checked (no SHOCK_KRITA_ZIP)")
        return
    sys.path.append("/usr/share/krita/pykrita")
    from plugin_importer.plugin_importer import PluginImporter
    resources = os.path.join(work, "resources")
    os.mkdir(resources)
    imported = PluginImporter(path, resources, lambda p: True).import_all()
    folder = os.path.join(resources, "pykrita", "coherence_shock_krita")
    names = [p["name"] for p in imported]
    check(names == ["coherence_shock_krita"] and os.path.exists(
        folder + ".desktop") and os.path.exists(
            os.path.join(folder, "__init__.py")),
          "zip: Krita's importer installs the plug-in (%r)" % names)
    lib = ctypes.CDLL(os.path.join(folder, "lib", library._library_names()[0]))
    check(hasattr(lib, "shock_run_tile_bytes_stoppable") and
          hasattr(lib, "shock_floats_to_perceptual"),
          "zip: the library it carries loads and has the tile and curve "
          "entries")


def __main__(args):
    tool, work = args[0], args[1]
    Krita.instance().setBatchmode(True)
    only = args[2:]
    for cases in (whole_layer_cases, selection_case, bad_sample_case,
                  dialog_cases, zip_case):
        if only and cases.__name__ not in only:
            continue
        try:
            cases(tool, work)
        except Exception:
            traceback.print_exc()
            failures.append(cases.__name__)
    if failures:
        print("krita-check: %d FAILED: %s" % (len(failures),
                                              "; ".join(failures)))
    else:
        print("krita-check: PASSED")
    sys.stdout.flush()
