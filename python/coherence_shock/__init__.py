# SPDX-License-Identifier: GPL-3.0-or-later
"""Coherence-enhancing shock filter for numpy arrays.

Sharpens flow-like structure (fingerprints, wood grain, fibres, seismic
layers) into crisp edges along its local orientation. ``shock_filter``
filters a numpy array; ``coherence_shock.dask.shock_filter`` filters a Dask
array chunk by chunk with the same result.
"""

import collections
import numbers

import operator

import numpy as np

from . import _coherence_shock as _core

__version__ = _core.__version__

__all__ = ["shock_filter", "reach", "Stopped", "SETTINGS", "SWITCHES",
           "DTYPES", "MAX_MAGNITUDE", "Setting", "Switch", "__version__"]

Setting = collections.namedtuple(
    "Setting", "name label blurb default min max dialog_min dialog_max")
Setting.__doc__ = """A numeric setting of the filter: its keyword, label,
one-line description, default, allowed range (min to max) and the range a
dialog offers."""
Switch = collections.namedtuple("Switch", "name label blurb default")
Switch.__doc__ = """An on/off setting of the filter (its keyword is name
with '-' as '_')."""

#: The numeric settings, sigma, rho and time, in that order.
SETTINGS = tuple(Setting(*row) for row in _core.settings)
#: The on/off settings: link-channels.
SWITCHES = tuple(Switch(*row) for row in _core.switches)
#: How far from 0 a float sample may lie (1e15): beyond it the filter's
#: squares of samples would overflow float, so such a sample is refused as
#: a NaN or an infinity is.
MAX_MAGNITUDE = _core.MAX_MAGNITUDE

#: The dtypes shock_filter takes, in either byte order.
DTYPES = tuple(np.dtype(t) for t in (
    np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32,
    np.float16, np.float32, np.float64))
_ALLOWED = ", ".join(str(t) for t in DTYPES[:-1]) + f" and {DTYPES[-1]}"


class Stopped(_core.Stopped):
    """The progress function returned False: the filter stopped and
    returned nothing."""


def _number(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not "
                        f"{type(value).__name__}")
    return float(value)


def _settings(sigma, rho, time):
    values = (_number("sigma", sigma), _number("rho", rho),
              _number("time", time))
    _core.check_settings(*values)
    return values


def _threads(threads):
    if isinstance(threads, (bool, np.bool_)) or not isinstance(
            threads, numbers.Integral):
        raise TypeError(f"threads must be an integer, not "
                        f"{type(threads).__name__}")
    return int(threads)


def _axis(name, value, ndim):
    if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not "
                        f"{type(value).__name__}")
    if not -ndim <= value < ndim:
        raise ValueError(f"{name} is {value}; {-ndim} to {ndim - 1} are "
                         f"allowed for an array of {ndim} dimensions")
    return int(value) % ndim


def _layout(shape, channel_axis, spatial_axes=None):
    """The axis order that puts an array of the given shape into the
    filter's (leading axes..., rows, columns, channels), and whether it has
    a channel axis."""
    ndim = len(shape)
    if ndim < 2:
        raise ValueError(
            f"the image has {ndim} dimensions; 2 (grey) or more (rows, "
            f"columns, a channel axis and leading axes) are allowed")
    channel = None
    if ndim > 2 and channel_axis is not None:
        channel = _axis("channel_axis", channel_axis, ndim)
    if spatial_axes is None:
        rest = [a for a in range(ndim) if a != channel]
        rows, columns = rest[-2:]
    else:
        try:
            rows, columns = spatial_axes
        except (TypeError, ValueError):
            raise TypeError(f"spatial_axes must be two axes (rows, columns),"
                            f" not {spatial_axes!r}") from None
        rows = _axis("spatial_axes[0]", rows, ndim)
        columns = _axis("spatial_axes[1]", columns, ndim)
        if rows == columns or channel in (rows, columns):
            raise ValueError(
                f"spatial_axes {tuple(spatial_axes)} and channel_axis "
                f"{channel_axis} must name different axes")
    if channel is not None and shape[channel] < 1:
        raise ValueError(f"the image has {shape[channel]} channels on axis "
                         f"{channel}; 1 or more are allowed (channel_axis="
                         f"None for grey planes)")
    leading = [a for a in range(ndim) if a not in (rows, columns, channel)]
    order = leading + [rows, columns] + ([] if channel is None else [channel])
    return tuple(order), channel is not None


def _steering(steer, nchannels, link_channels):
    """The channel order that puts the steering channels first, in the
    order given, and their count; (None, 0) for the library's rule."""
    if steer is None:
        return None, 0
    try:
        steer = [operator.index(c) for c in steer]
    except TypeError:
        raise TypeError(f"steer must be a sequence of channel numbers, not "
                        f"{steer!r}") from None
    if link_channels:
        raise ValueError("link_channels steers by the luma of red, green and "
                         "blue; it takes no steer")
    if not steer or len(set(steer)) != len(steer) or any(
            not -nchannels <= c < nchannels for c in steer):
        raise ValueError(f"steer is {steer}; it must name one or more "
                         f"different channels of the image's {nchannels}")
    steer = [c % nchannels for c in steer]
    order = steer + [c for c in range(nchannels) if c not in steer]
    return order, len(steer)


def _check_dtype(dtype):
    dtype = np.dtype(dtype)
    native = dtype.newbyteorder("=")
    if native not in DTYPES:
        raise TypeError(f"the image's dtype is {dtype}; {_ALLOWED} are "
                        f"allowed, in either byte order")
    return native


def _to_core(samples):
    """Samples (native byte order) as the compiled half takes them, and the
    function that turns its result back into the input's dtype."""
    dtype = samples.dtype
    if dtype == np.float16:
        return (samples.astype(np.float32),
                lambda out: out.astype(np.float16))
    if dtype.kind == "i":
        # Signed integers by their full range: the minimum is the filter's
        # 0, the maximum its 1, as the unsigned type of the same width with
        # the sign bit flipped.
        unsigned = np.dtype(f"u{dtype.itemsize}")
        sign = unsigned.type(1 << (8 * dtype.itemsize - 1))
        return (np.ascontiguousarray(samples).view(unsigned) ^ sign,
                lambda out: (out ^ sign).view(dtype))
    return samples, lambda out: out


def shock_filter(image, sigma=1.0, rho=4.0, time=8.0, *, link_channels=False,
                 channel_axis=-1, spatial_axes=None, steer=None, threads=0,
                 progress=None):
    """Coherence-enhancing shock filter.

    Sharpens flow-like structure into crisp edges along its orientation:
    each step smooths the image (``sigma``), averages the structure tensor
    (``rho``) to find the dominant orientation, takes the second derivative
    along it, and erodes or dilates each pixel by its sign. The result is
    the same on every machine and with any number of threads.

    Parameters
    ----------
    image : ndarray
        Grey (M, N), colour (M, N, C) with any number of channels (the
        orientation is read from the first three of 1 to 4 channels, a
        fourth, alpha, moving on its own; from every channel of 5 or more), or
        more axes: every axis that is neither the channel axis nor one of
        the two image axes is a leading axis (time, Z, ...), and each plane
        is filtered on its own, as a 2-D image (a volume is filtered as a
        stack of planes, not in 3-D). Any dtype of `DTYPES`, any strides,
        either byte order; a copy is made where needed. A 2-D array is
        grey whatever ``channel_axis`` says.
    sigma : float, optional
        Noise scale: the Gaussian smoothing before the second derivative,
        in pixels.
    rho : float, optional
        Integration scale: the Gaussian averaging of the structure tensor,
        in pixels.
    time : float, optional
        Total evolution time, taken in ``ceil(2 * time)`` steps of at most
        0.5. 0 leaves the image as it is.
    link_channels : bool, optional
        Move red, green and blue together, by the second derivative of the
        luma, so that no new colour appears (colour images only; grey
        images are unchanged by it).
    channel_axis : int or None, optional
        The axis that holds the channels, or None for grey images and
        stacks of grey planes.
    spatial_axes : (int, int), optional
        The image's rows and columns axes; by default the last two axes
        that are not the channel axis. OME-Zarr's (T, C, Z, Y, X) is
        ``channel_axis=1`` (and ``spatial_axes=(-2, -1)``, the default).
    steer : sequence of int, optional
        The channels that steer the filter (the structure tensor and the
        second derivative sum over them), for example ``[0, 2]``; every
        channel still moves by its own upwind step. By default the first
        three of 1 to 4 channels, every channel of 5 or more. Not with
        ``link_channels``.
    threads : int, optional
        Threads to filter on; 0 is one per core. The result does not depend
        on it.
    progress : callable, optional
        Called as ``progress(fraction)`` before each step and at the end
        (fraction rising from 0 to 1 over all planes), on the calling
        thread. Returning False stops the filter (`Stopped` is raised); an
        exception it raises stops it and is raised again here.

    Returns
    -------
    filtered : ndarray
        A new array of the same shape and dtype (in native byte order); the
        input is never changed.

    Raises
    ------
    ValueError
        A setting outside its allowed range (the message names the setting,
        the value and the range), an image of the wrong shape or number of
        channels, or a float sample that is NaN, infinite or beyond
        +-1e15 (``MAX_MAGNITUDE``).
    TypeError
        An image of another dtype, or a setting that is not a number.
    Stopped
        The progress function returned False.
    KeyboardInterrupt
        Ctrl+C during the filter: it stops before its next step.

    Notes
    -----
    The samples are filtered as follows, so that each dtype gives the
    results of the shock-filter tool and the GIMP plug-in:

    =========  ===========================================================
    dtype      samples
    =========  ===========================================================
    uint8      ``b / 255``; the result ``s`` stored as ``255 * s``
               truncated: the bytes of the tool, the library's byte entry
               and GIMP's 8-bit path
    uint16     ``w / 65535``; the result rounded to the nearest of 0 to
               65535: the tool's result on a 16-bit file
    uint32     ``w / 4294967295`` (in double, then float32); the result
               rounded to the nearest of 0 to 4294967295: float32's
               precision, 24 bits
    int8,      by their full range: the minimum is 0, the maximum 1
    int16,     (``(v - min) / (max - min)``), so each gives exactly the
    int32      result of uint8, uint16 or uint32 on ``v - min``, and back
               the same way
    float16    converted to float32, filtered, rounded to the nearest
               float16
    float32    as they are, 0 to 1 for black to white (values beyond are
               filtered too); perceptual values, as stored in 8- and 16-bit
               files (the tool turns linear-light float files into them
               first)
    float64    converted to float32, filtered as float32 and returned as
               float64: the precision is float32's
    =========  ===========================================================

    The interpreter's lock is released while the filter runs, so other
    Python threads go on. The result at a pixel depends only on the pixels
    within ``reach(sigma, rho, time)`` of it, which is what
    ``coherence_shock.dask.shock_filter`` uses to filter a Dask array in
    chunks.

    Examples
    --------
    >>> import numpy as np
    >>> import coherence_shock
    >>> image = np.random.default_rng(0).integers(0, 256, (64, 64, 3),
    ...                                           dtype=np.uint8)
    >>> coherence_shock.shock_filter(image, time=2.0).shape
    (64, 64, 3)
    >>> stack = np.zeros((2, 5, 32, 32), np.int16)   # (T, Z, Y, X), grey
    >>> coherence_shock.shock_filter(stack, time=1, channel_axis=None).shape
    (2, 5, 32, 32)
    """
    sigma, rho, time = _settings(sigma, rho, time)
    threads = _threads(threads)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not "
                        f"{type(progress).__name__}")
    if not isinstance(image, np.ndarray):
        image = np.asarray(image)
    native = _check_dtype(image.dtype)
    order, has_channels = _layout(image.shape, channel_axis, spatial_axes)
    samples = image.transpose(order)
    shape = samples.shape
    if not has_channels:
        shape = shape + (1,)
    # Native byte order, planes of rows of interleaved channels.
    planes = np.ascontiguousarray(samples, dtype=native).reshape(
        (int(np.prod(shape[:-3])),) + shape[-3:])
    steering, steer_channels = _steering(steer, shape[-1], link_channels)
    if steering is not None:
        planes = np.ascontiguousarray(planes[..., steering])
    out = np.empty(planes.shape, native)
    if planes.size:
        count = len(planes)
        for i, plane in enumerate(planes):
            core, back = _to_core(plane)
            report = progress
            if progress is not None and count > 1:
                def report(fraction, i=i):
                    return progress((i + fraction) / count)
            try:
                out[i] = back(_core.filter(core, sigma, rho, time,
                                           bool(link_channels), threads,
                                           report, steer_channels))
            except _core.Stopped as e:
                raise Stopped(str(e)) from None
    if steering is not None:
        out = out[..., np.argsort(steering)]
    out = out.reshape(samples.shape)
    if order != tuple(range(image.ndim)):
        out = np.ascontiguousarray(out.transpose(np.argsort(order)))
    return out


def reach(sigma=1.0, rho=4.0, time=8.0):
    """How far, in pixels, the filter's result can depend on another pixel.

    Parameters
    ----------
    sigma, rho, time : float, optional
        The settings, as for `shock_filter`.

    Returns
    -------
    reach : int
        A pixel's result depends only on the pixels within this distance of
        it (on both axes), so a window grown by it on every side (and cut at
        the image's edges) gives the exact result in its middle. 0 when
        ``time`` runs no step.

    Raises
    ------
    ValueError
        A setting outside its allowed range.
    """
    return int(_core.reach(*_settings(sigma, rho, time)))
