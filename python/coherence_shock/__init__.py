# SPDX-License-Identifier: GPL-3.0-or-later
"""Coherence-enhancing shock filter for numpy arrays.

Sharpens flow-like structure (fingerprints, wood grain, fibres, seismic
layers) into crisp edges along its local orientation. ``shock_filter``
filters a numpy array; ``coherence_shock.dask.shock_filter`` filters a Dask
array chunk by chunk with the same result.
"""

import collections
import numbers

import numpy as np

from . import _coherence_shock as _core

__version__ = _core.__version__

__all__ = ["shock_filter", "reach", "SETTINGS", "SWITCHES", "Setting",
           "Switch", "MAX_MAGNITUDE", "__version__"]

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

_DTYPES = (np.uint8, np.uint16, np.float32, np.float64)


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


def _layout(shape, channel_axis):
    """The channel axis of an image of the given shape, or None for grey."""
    ndim = len(shape)
    if ndim == 2:
        return None
    if ndim != 3:
        raise ValueError(
            f"the image has {ndim} dimensions; 2 (grey) or 3 (rows, columns "
            f"and 1 to 4 channels on channel_axis) are allowed")
    if channel_axis is None:
        raise ValueError(
            "the image has 3 dimensions but channel_axis is None; give the "
            "channel axis (volumes are not filtered)")
    if isinstance(channel_axis, (bool, np.bool_)) or not isinstance(
            channel_axis, numbers.Integral):
        raise TypeError(f"channel_axis must be an integer or None, not "
                        f"{type(channel_axis).__name__}")
    if not -3 <= channel_axis < 3:
        raise ValueError(f"channel_axis is {channel_axis}; -3 to 2 are "
                         f"allowed for a 3-D image")
    axis = int(channel_axis) % 3
    if not 1 <= shape[axis] <= 4:
        raise ValueError(f"the image has {shape[axis]} channels on axis "
                         f"{axis}; 1 to 4 are allowed")
    return axis


def _check_dtype(dtype):
    dtype = np.dtype(dtype)
    if dtype not in _DTYPES:
        raise TypeError(f"the image's dtype is {dtype}; uint8, uint16, "
                        f"float32 and float64 are allowed")
    return dtype


def shock_filter(image, sigma=1.0, rho=4.0, time=8.0, *, link_channels=False,
                 channel_axis=-1, threads=0, progress=None):
    """Coherence-enhancing shock filter.

    Sharpens flow-like structure into crisp edges along its orientation:
    each step smooths the image (``sigma``), averages the structure tensor
    (``rho``) to find the dominant orientation, takes the second derivative
    along it, and erodes or dilates each pixel by its sign. The result is
    the same on every machine and with any number of threads.

    Parameters
    ----------
    image : (M, N) or (M, N, C) ndarray
        Grey or colour image, with 1 to 4 channels (the orientation is read
        from the first three; a fourth, alpha, moves on its own). Any
        strides; a copy is made where needed. A 2-D array is grey whatever
        ``channel_axis`` says.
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
        The axis of a 3-D image that holds the channels. None is for 2-D
        (grey) images only.
    threads : int, optional
        Threads to filter on; 0 is one per core. The result does not depend
        on it.
    progress : callable, optional
        Called as ``progress(fraction)`` before each step and at the end
        (fraction rising from 0 to 1), on the calling thread. An exception
        it raises stops the filter and is raised again here.

    Returns
    -------
    filtered : ndarray
        A new array of the same shape and dtype; the input is never
        changed.

    Raises
    ------
    ValueError
        A setting outside its allowed range (the message names the setting,
        the value and the range), an image of the wrong shape or number of
        channels, or a float sample that is NaN, infinite or beyond
        +-1e15 (``MAX_MAGNITUDE``).
    TypeError
        An image of another dtype, or a setting that is not a number.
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
    """
    sigma, rho, time = _settings(sigma, rho, time)
    threads = _threads(threads)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not "
                        f"{type(progress).__name__}")
    if not isinstance(image, np.ndarray):
        image = np.asarray(image)
    _check_dtype(image.dtype)
    axis = _layout(image.shape, channel_axis)
    if axis is None:
        samples = image[:, :, np.newaxis]
    else:
        samples = np.moveaxis(image, axis, -1)
    # Native byte order, rows of interleaved channels.
    samples = np.ascontiguousarray(samples,
                                   dtype=samples.dtype.newbyteorder("="))
    out = _core.filter(samples, sigma, rho, time, bool(link_channels),
                       threads, progress)
    if axis is None:
        return out[:, :, 0]
    if axis != 2:
        out = np.ascontiguousarray(np.moveaxis(out, -1, axis))
    return out.astype(image.dtype, copy=False)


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
