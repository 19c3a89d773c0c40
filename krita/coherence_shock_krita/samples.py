# SPDX-License-Identifier: GPL-3.0-or-later
"""Krita's pixel layouts to the filter's interleaved samples and back, as
shock-filter reads and writes files: 8-bit samples as bytes, 16-bit ones as
words (the library's words entry scales them as the tool does), float ones
(linear light) through the library's sRGB curve to their perceptual values
and back. Alpha is a channel of its own, never curved. No numpy: Krita's own
Python may lack it."""

import math
import struct
from array import array

from .library import BadSample, ShockError, srgb_curve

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


# Krita's names of the channels, in the filter's order.
_CHANNEL_NAMES = {"RGBA": ("red", "green", "blue", "alpha"),
                  "GRAYA": ("grey", "alpha")}


def _refused(bad, model, window):
    """The user's message for a sample the library refuses, by its place in
    the image (the samples are window's, x, y, width, height)."""
    names = _CHANNEL_NAMES[model]
    pixel, channel = divmod(bad.index, len(names))
    row, column = divmod(pixel, window[2])
    value = bad.value
    what = ("NaN" if math.isnan(value) else "infinite" if math.isinf(value)
            else "%g" % value)
    return ShockError("The layer's %s sample at row %d, column %d is %s; %s" %
                      (names[channel], window[1] + row, window[0] + column,
                       what, bad))


# Half floats go through struct a slice at a time: one call over a whole
# layer would hold every sample as a Python object at once.
_SLICE = 1 << 16


def _from_halves(raw):
    floats = array("f")
    count = len(raw) // 2
    for start in range(0, count, _SLICE):
        floats.extend(struct.unpack_from(
            "=%de" % min(_SLICE, count - start), raw, 2 * start))
    return floats


def _to_halves(floats):
    return b"".join(
        struct.pack("=%de" % len(part), *part)
        for part in (floats[i:i + _SLICE]
                     for i in range(0, len(floats), _SLICE)))


def to_filter(raw, model, depth, window):
    """The filter's samples of Krita's pixel bytes, those of window (x, y,
    width, height): (samples, kind), kind "bytes", "words" or "floats" as
    library.run_tile takes them."""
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
        floats = _from_halves(raw)
    else:
        floats = array("f")
        floats.frombytes(raw)
    try:
        srgb_curve(floats, channels, to_perceptual=True)
    except BadSample as bad:
        raise _refused(bad, model, window) from None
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
    srgb_curve(floats, channels, to_perceptual=False)
    if depth == "F16":
        return _to_halves(floats)
    return floats.tobytes()
