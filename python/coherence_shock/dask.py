# SPDX-License-Identifier: GPL-3.0-or-later
"""The shock filter over Dask arrays, chunk by chunk, on any scheduler."""

import dask.array as da
import numpy as np
from dask.array.overlap import ensure_minimum_chunksize

from . import _check_dtype, _core, _layout, _settings, _threads, reach

__all__ = ["shock_filter"]


def _filter_tile(block, sigma, rho, time, link_channels, threads,
                 block_info=None):
    # The block is the chunk's window (the chunk grown by the reach, cut at
    # the image's edges); the library gives the chunk's own pixels from it.
    where = block_info[None]
    (y0, y1), (x0, x1) = where["array-location"][:2]
    height, width = where["shape"][:2]
    window = block if block.ndim == 3 else block[:, :, None]
    window = np.ascontiguousarray(
        window, dtype=window.dtype.newbyteorder("="))
    tile = _core.filter_tile(window, x0, y0, x1 - x0, y1 - y0, width, height,
                             sigma, rho, time, link_channels, threads)
    return (tile if block.ndim == 3 else tile[:, :, 0]).astype(
        block.dtype, copy=False)


def shock_filter(array, sigma=1.0, rho=4.0, time=8.0, *, link_channels=False,
                 channel_axis=-1, threads=1):
    """Coherence-enhancing shock filter over a Dask array.

    The same filter as `coherence_shock.shock_filter`, chunk by chunk: each
    chunk is read with a halo of ``reach(sigma, rho, time)`` pixels on the
    two image axes (``dask.array.map_overlap`` with ``boundary='none'``:
    the filter handles the image's own edges), and the library's tile entry
    gives the chunk's pixels from that window, so the result is exactly
    that of the whole array, on any scheduler.

    Parameters
    ----------
    array : (M, N) or (M, N, C) dask.array.Array or array_like
        Grey or colour image with 1 to 4 channels, of dtype uint8, uint16,
        float32 or float64.
    sigma, rho, time, link_channels, channel_axis
        As for `coherence_shock.shock_filter`.
    threads : int, optional
        Threads per chunk; 1 by default, since Dask runs chunks in parallel
        already (0 is one per core).

    Returns
    -------
    filtered : dask.array.Array
        A lazy array of the same shape and dtype. Its chunks on the image
        axes are the input's, merged where one was smaller than the reach
        (a halo may not be wider than its neighbour); the channels are one
        chunk.

    Raises
    ------
    ValueError, TypeError
        As `coherence_shock.shock_filter`, for the settings, the shape and
        the dtype, when called; a NaN, infinite or too large sample (as
        there) raises ValueError when its chunk is computed.

    Notes
    -----
    The halo costs memory and time: each chunk is filtered with up to
    ``2 * reach`` more rows and columns than it has. Chunks several times
    the reach on each side keep that small.
    """
    sigma, rho, time = _settings(sigma, rho, time)
    threads = _threads(threads)
    array = da.asarray(array)
    _check_dtype(array.dtype)
    axis = _layout(array.shape, channel_axis)
    if axis is not None and axis != 2:
        array = da.moveaxis(array, axis, -1)
    r = reach(sigma, rho, time)
    chunks = list(array.chunks)
    depth = {0: r, 1: r}
    for a in (0, 1):
        if len(chunks[a]) == 1 or r == 0:
            depth[a] = 0
        elif array.shape[a] <= r:
            chunks[a] = (array.shape[a],)
            depth[a] = 0
        else:
            chunks[a] = ensure_minimum_chunksize(r, chunks[a])
    if array.ndim == 3:
        chunks[2] = (array.shape[2],)
        depth[2] = 0
    array = array.rechunk(tuple(chunks))
    # Untrimmed: each call returns its chunk alone, the chunks' own shape.
    out = array.map_overlap(_filter_tile, depth=depth, boundary="none",
                            trim=False, dtype=array.dtype,
                            meta=np.empty((0,) * array.ndim, array.dtype),
                            sigma=sigma, rho=rho, time=time,
                            link_channels=bool(link_channels),
                            threads=threads)
    if axis is not None and axis != 2:
        out = da.moveaxis(out, -1, axis)
    return out
