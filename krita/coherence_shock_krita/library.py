# SPDX-License-Identifier: GPL-3.0-or-later
"""The coherence-shock shared library through ctypes: its settings table,
the tile entries and the sRGB curve for float samples. Nothing here needs
Krita or numpy."""

import ctypes
import os
import sys


class ShockError(Exception):
    """Something the user must be told, in one sentence."""


class Cancelled(Exception):
    """The user stopped the run; nothing was changed."""


class ShockOptions(ctypes.Structure):
    _fields_ = [("sigma", ctypes.c_double), ("rho", ctypes.c_double),
                ("time", ctypes.c_double), ("link_channels", ctypes.c_int)]


class _Setting(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("label", ctypes.c_char_p),
                ("blurb", ctypes.c_char_p), ("default_value", ctypes.c_double),
                ("dialog_min", ctypes.c_double),
                ("dialog_max", ctypes.c_double), ("min", ctypes.c_double),
                ("max", ctypes.c_double), ("noop_below", ctypes.c_int)]


class _Switch(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("label", ctypes.c_char_p),
                ("blurb", ctypes.c_char_p), ("default_value", ctypes.c_int)]


class ShockRect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int)]


class ShockTile(ctypes.Structure):
    _fields_ = [("tile", ShockRect), ("window", ShockRect),
                ("image_width", ctypes.c_int), ("image_height", ctypes.c_int)]


GO_ON = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_double, ctypes.c_void_p)

STATUS_STOPPED = 9  # SHOCK_STATUS_STOPPED
STATUS_BAD_SAMPLE = 11  # SHOCK_STATUS_BAD_SAMPLE

# Every number of ShockOptions is a row of the settings table, in its order;
# the switches are its int fields, named as the switch with "_" for "-".
_NUMBERS = [name for name, kind in ShockOptions._fields_
            if kind is ctypes.c_double]
_SWITCHES = [name for name, kind in ShockOptions._fields_
             if kind is ctypes.c_int]


def _library_names():
    if sys.platform == "win32":
        return ["libcoherence-shock-1.dll"]
    if sys.platform == "darwin":
        return ["libcoherence-shock.1.dylib"]
    return ["libcoherence-shock.so.1"]


def _load():
    """The library beside the plug-in (the zip's lib/ folder) first, then
    the system's."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")
    if hasattr(os, "add_dll_directory") and os.path.isdir(here):
        os.add_dll_directory(here)  # Windows: whatever the DLL needs beside it
    tried = []
    for name in _library_names():
        for path in (os.path.join(here, name), name):
            if path != name and not os.path.exists(path):
                continue
            try:
                return ctypes.CDLL(path)
            except OSError as e:
                tried.append(str(e))
    raise ShockError(
        "The coherence-shock library (%s) was found neither in %s nor on "
        "the system%s" % (", ".join(_library_names()), here,
                          (": " + "; ".join(tried)) if tried else ""))


def _declare(lib):
    rect_p = ctypes.POINTER(ShockRect)
    options_p = ctypes.POINTER(ShockOptions)
    lib.shock_status_message.restype = ctypes.c_char_p
    lib.shock_status_message.argtypes = [ctypes.c_int]
    lib.shock_check_setting.restype = ctypes.c_int
    lib.shock_check_setting.argtypes = [ctypes.c_int, ctypes.c_double,
                                        ctypes.c_char_p, ctypes.c_size_t]
    lib.shock_tile_window.restype = ctypes.c_int
    lib.shock_tile_window.argtypes = [rect_p, ctypes.c_int, ctypes.c_int,
                                      options_p, rect_p]
    floats_p = ctypes.POINTER(ctypes.c_float)
    for name in ("shock_floats_to_perceptual", "shock_floats_to_linear"):
        f = getattr(lib, name)
        f.restype = ctypes.c_int
        f.argtypes = [floats_p, ctypes.c_size_t, ctypes.c_int]
    lib.shock_find_bad_sample.restype = ctypes.c_longlong
    lib.shock_find_bad_sample.argtypes = [floats_p, ctypes.c_size_t]
    for name, sample in (("bytes", ctypes.c_ubyte),
                         ("words", ctypes.c_ushort),
                         ("floats", ctypes.c_float)):
        f = getattr(lib, "shock_run_tile_%s_stoppable" % name)
        f.restype = ctypes.c_int
        f.argtypes = [ctypes.POINTER(sample), ctypes.POINTER(ShockTile),
                      ctypes.c_int, options_p, ctypes.POINTER(sample), GO_ON,
                      ctypes.c_void_p, ctypes.c_int]
    return lib


_lib = None


def library():
    """The loaded library; ShockError when it cannot be had."""
    global _lib
    if _lib is None:
        lib = _load()
        try:
            _lib = _declare(lib)
        except AttributeError as e:  # an older library than the plug-in
            raise ShockError(
                "The coherence-shock library is older than the plug-in (%s); "
                "install the library of the plug-in's version" % e)
    return _lib


def _text(b):
    return b.decode("utf-8") if b is not None else ""


class Setting:
    """A row of the library's settings table (or of its switches)."""

    def __init__(self, index, row, switch):
        self.index = index
        self.name = _text(row.name)
        self.label = _text(row.label)
        self.blurb = _text(row.blurb)
        self.switch = switch
        self.default = row.default_value if not switch else bool(
            row.default_value)
        if not switch:
            self.dialog_min, self.dialog_max = row.dialog_min, row.dialog_max
            self.min, self.max = row.min, row.max


def settings():
    """The numbers, then the switches, as the library declares them."""
    lib = library()
    numbers = (_Setting * len(_NUMBERS)).in_dll(lib, "shock_settings")
    switches = (_Switch * len(_SWITCHES)).in_dll(lib, "shock_switches")
    return ([Setting(i, r, False) for i, r in enumerate(numbers)] +
            [Setting(i, r, True) for i, r in enumerate(switches)])


def _field(setting):
    return setting.name.replace("-", "_")


def options_of(values):
    """ShockOptions from {name: value}, the table's defaults for the rest;
    ShockError naming the setting for a value the library refuses."""
    lib = library()
    options = ShockOptions()
    for s in settings():
        value = values.get(s.name, s.default)
        if s.switch:
            setattr(options, _field(s), 1 if value else 0)
            continue
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise ShockError("%s is %r; it must be a number" % (s.name, value))
        message = ctypes.create_string_buffer(256)
        if not lib.shock_check_setting(s.index, value, message, 256):
            raise ShockError(_text(message.value))
        setattr(options, _field(s), value)
    return options


def status_message(status):
    return _text(library().shock_status_message(status))


def tile_window(tile, image_width, image_height, options):
    """The window (x, y, width, height) that tile needs."""
    window = ShockRect()
    status = library().shock_tile_window(
        ctypes.byref(ShockRect(*tile)), image_width, image_height,
        ctypes.byref(options), ctypes.byref(window))
    if status:
        raise ShockError(status_message(status))
    return (window.x, window.y, window.width, window.height)


class BadSample(ShockError):
    """A float sample the library refuses: NaN, infinite or too large."""

    def __init__(self, index, value):
        ShockError.__init__(self, status_message(STATUS_BAD_SAMPLE))
        self.index, self.value = index, value


def srgb_curve(floats, channels, to_perceptual):
    """floats (a writable buffer of C floats, pixels of channels samples)
    through the sRGB curve in place, as shock-filter reads (to_perceptual)
    and writes float files; alpha, the last of 2 or 4 channels, stays
    linear. BadSample, the samples untouched, for one the library
    refuses."""
    lib = library()
    count = memoryview(floats).nbytes // ctypes.sizeof(ctypes.c_float)
    samples = (ctypes.c_float * count).from_buffer(floats)
    entry = (lib.shock_floats_to_perceptual if to_perceptual
             else lib.shock_floats_to_linear)
    status = entry(samples, count // channels, channels)
    if status == STATUS_BAD_SAMPLE:
        index = lib.shock_find_bad_sample(samples, count)
        value = samples[index]
    del samples  # releases floats
    if status == STATUS_BAD_SAMPLE:
        raise BadSample(index, value)
    if status:
        raise ShockError(status_message(status))


# The tile entry and the sample type for each kind of samples.
_KINDS = {"bytes": ctypes.c_ubyte, "words": ctypes.c_ushort,
          "floats": ctypes.c_float}


def run_tile(samples, kind, tile, window, image_size, channels, options,
             go_on=None, threads=0):
    """Filters tile from window's samples (kind: "bytes", "words" for 16-bit
    or "floats", in a bytearray or array); returns the tile's samples, or
    raises Cancelled when go_on(fraction) said no, ShockError on any other
    failure."""
    lib = library()
    ctype = _KINDS[kind]
    entry = getattr(lib, "shock_run_tile_%s_stoppable" % kind)
    out = (ctype * (tile[2] * tile[3] * channels))()
    where = ShockTile(ShockRect(*tile), ShockRect(*window), *image_size)

    def call(fraction, _user):
        try:
            return 1 if go_on is None or go_on(fraction) else 0
        except Exception:  # a callback must not raise through C
            return 0

    callback = GO_ON(call)
    window_samples = (ctype * len(samples)).from_buffer(samples)
    status = entry(window_samples, ctypes.byref(where), channels,
                   ctypes.byref(options), out, callback, None, threads)
    del window_samples
    if status == STATUS_STOPPED:
        raise Cancelled()
    if status:
        raise ShockError(status_message(status))
    return out
