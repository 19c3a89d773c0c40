# SPDX-License-Identifier: GPL-3.0-or-later
"""Krita's pixel layouts to the filter's interleaved samples and back, as
shock-filter reads and writes files: 8-bit samples as bytes, 16-bit ones as
words (the library's words entry scales them as the tool does), float ones
(linear light) through the sRGB curve to their perceptual values and back. Alpha is a channel of
its own, never curved. Plain Python: Krita's own Python may lack numpy."""

import math
import struct
from array import array

from .library import ShockError

# Krita's colour models that the filter takes: their channels, alpha last.
CHANNELS = {"RGBA": 4, "GRAYA": 2}
DEPTHS = ("U8", "U16", "F16", "F32")


def channels_of(model, depth):
    """The filter's channels for a layer; ShockError for one it cannot take."""
    if model not in CHANNELS:
        raise ShockError(
            "The layer's colour model is %s; the shock filter takes RGB and "
            "greyscale layers (Image > Convert Image Color Space)" % model)
    if depth not in DEPTHS:
        raise ShockError(
            "The layer's depth is %s; the shock filter takes 8-bit and "
            "16-bit integer and 16-bit and 32-bit float layers" % depth)
    return CHANNELS[model]


def _blue_first(model, depth):
    # Krita keeps its integer RGB layers as B, G, R, A; the floats as R, G, B.
    return model == "RGBA" and depth in ("U8", "U16")


def _swap_red_blue(samples):
    samples[0::4], samples[2::4] = samples[2::4], samples[0::4]


def to_perceptual(v):
    a = math.fabs(v)
    p = a * 12.92 if a <= 0.0031308 else 1.055 * math.pow(a, 1.0 / 2.4) - 0.055
    return -p if v < 0 else p


def to_linear(v):
    a = math.fabs(v)
    l = a / 12.92 if a <= 0.04045 else math.pow((a + 0.055) / 1.055, 2.4)
    return -l if v < 0 else l


def _curve(floats, channels, f):
    # float(...) rounding of each result is the array's own (C's cast).
    for k in range(channels - 1):  # alpha, the last, stays linear
        floats[k::channels] = array("f", map(f, floats[k::channels]))


def _check_finite(floats):
    for v in floats:
        if math.isnan(v) or math.isinf(v):
            raise ShockError("The layer holds samples that are NaN or "
                             "infinite; only finite samples can be filtered")


def to_filter(raw, model, depth):
    """The filter's samples of Krita's pixel bytes: (samples, kind), kind
    "bytes", "words" or "floats" as library.run_tile takes them."""
    channels = channels_of(model, depth)
    if depth == "U8":
        samples = bytearray(raw)
        if _blue_first(model, depth):
            _swap_red_blue(samples)
        return samples, "bytes"
    if depth == "U16":
        words = array("H")
        words.frombytes(raw)
        if _blue_first(model, depth):
            _swap_red_blue(words)
        return words, "words"
    if depth == "F16":
        floats = array("f", struct.unpack("=%de" % (len(raw) // 2), raw))
    else:
        floats = array("f")
        floats.frombytes(raw)
    _check_finite(floats)
    _curve(floats, channels, to_perceptual)
    return floats, "floats"


def from_filter(samples, model, depth):
    """Krita's pixel bytes of the filter's samples (a ctypes array)."""
    channels = channels_of(model, depth)
    if depth == "U8":
        out = bytearray(samples)
        if _blue_first(model, depth):
            _swap_red_blue(out)
        return bytes(out)
    if depth == "U16":
        words = array("H", bytes(samples))
        if _blue_first(model, depth):
            _swap_red_blue(words)
        return words.tobytes()
    floats = array("f", bytes(samples))
    _curve(floats, channels, to_linear)
    if depth == "F16":
        return struct.pack("=%de" % len(floats), *floats)
    return floats.tobytes()
