# SPDX-License-Identifier: GPL-3.0-or-later
"""The shock filter over Dask arrays, chunk by chunk, on any scheduler."""

import dask.array as da
import numpy as np
from dask.array.overlap import ensure_minimum_chunksize

from . import (_check_dtype, _core, _layout, _settings, _steering, _threads,
               _to_core, reach)

__all__ = ["shock_filter"]


def _filter_tile(block, sigma, rho, time, link_channels, threads, grey,
                 steering=None, steer_channels=0, block_info=None):
    # The block is the chunk's window (the chunk grown by the reach on the
    # two image axes, cut at the image's edges) over a run of planes; the
    # library gives the chunk's own pixels of each plane from it.
    where = block_info[None]
    spatial = block.ndim - (2 if grey else 3)
    (y0, y1), (x0, x1) = where["array-location"][spatial:spatial + 2]
    height, width = where["shape"][spatial:spatial + 2]
    window = block[..., None] if grey else block
    planes = np.ascontiguousarray(
        window, dtype=window.dtype.newbyteorder("=")).reshape(
            (int(np.prod(window.shape[:-3])),) + window.shape[-3:])
    if steering is not None:
        planes = np.ascontiguousarray(planes[..., steering])
    out = np.empty((len(planes), y1 - y0, x1 - x0, planes.shape[-1]),
                   planes.dtype)
    for i, plane in enumerate(planes):
        core, back = _to_core(plane)
        out[i] = back(_core.filter_tile(core, x0, y0, x1 - x0, y1 - y0,
                                        width, height, sigma, rho, time,
                                        link_channels, threads,
                                        steer_channels))
    if steering is not None:
        out = out[..., np.argsort(steering)]
    out = out.reshape(window.shape[:-3] + out.shape[1:])
    return out[..., 0] if grey else out


def _chunk_function():
    # Made anew for each graph, so that a worker receives the function
    # itself rather than a reference into this package: one without the
    # package then fails the task with an ImportError that reaches the
    # client, instead of failing to read the task at all.
    def filter_chunk(block, block_info=None, **settings):
        try:
            from coherence_shock.dask import _filter_tile
        except ImportError as e:
            import socket
            import sys
            raise ImportError(
                f"coherence_shock cannot be imported by the Dask worker on "
                f"{socket.gethostname()} ({sys.executable}): {e}; install "
                f"the package where the workers run") from e
        return _filter_tile(block, block_info=block_info, **settings)
    return filter_chunk


def shock_filter(array, sigma=1.0, rho=4.0, time=8.0, *, link_channels=False,
                 channel_axis=-1, spatial_axes=None, steer=None, threads=1):
    """Coherence-enhancing shock filter over a Dask array.

    The same filter as `coherence_shock.shock_filter`, chunk by chunk: each
    chunk is read with a halo of ``reach(sigma, rho, time)`` pixels on the
    two image axes (``dask.array.map_overlap`` with ``boundary='none'``:
    the filter handles the image's own edges), and the library's tile entry
    gives the chunk's pixels from that window, so the result is exactly
    that of the whole array, on any scheduler.

    Parameters
    ----------
    array : dask.array.Array or array_like
        Grey or colour image with any number of channels, with or without
        leading axes (each plane filtered on its own), of a dtype of
        `coherence_shock.DTYPES`.
    sigma, rho, time, link_channels, channel_axis, spatial_axes, steer
        As for `coherence_shock.shock_filter`.
    threads : int, optional
        Threads per chunk; 1 by default, since Dask runs chunks in parallel
        already (0 is one per core).

    Returns
    -------
    filtered : dask.array.Array
        A lazy array of the same shape and dtype. Its chunks on the image
        axes are the input's, merged where one was smaller than the reach
        (a halo may not be wider than its neighbour); leading axes keep
        their chunks (each chunk a run of planes), the channels are one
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
    the reach on each side keep that small. Progress: the result is an
    ordinary Dask array, so ``dask.diagnostics.ProgressBar`` (or any
    ``dask.callbacks.Callback``) and distributed's ``progress`` show its
    computation.
    """
    sigma, rho, time = _settings(sigma, rho, time)
    threads = _threads(threads)
    array = da.asarray(array)
    native = _check_dtype(array.dtype)
    order, has_channels = _layout(array.shape, channel_axis, spatial_axes)
    if array.size == 0:
        # Nothing to filter, as shock_filter returns such an array.
        return array.astype(native)
    identity = order == tuple(range(array.ndim))
    if not identity:
        array = array.transpose(order)
    spatial = array.ndim - (3 if has_channels else 2)
    steering, steer_channels = _steering(
        steer, array.shape[-1] if has_channels else 1, link_channels)
    r = reach(sigma, rho, time)
    chunks = list(array.chunks)
    depth = {a: 0 for a in range(array.ndim)}
    for a in (spatial, spatial + 1):
        if len(chunks[a]) == 1 or r == 0:
            continue
        if array.shape[a] <= r:
            chunks[a] = (array.shape[a],)
        else:
            chunks[a] = ensure_minimum_chunksize(r, chunks[a])
            depth[a] = r
    if has_channels:
        chunks[-1] = (array.shape[-1],)
    array = array.rechunk(tuple(chunks))
    # Untrimmed: each call returns its chunk alone, the chunks' own shape.
    out = array.map_overlap(_chunk_function(), depth=depth, boundary="none",
                            trim=False, dtype=native,
                            meta=np.empty((0,) * array.ndim, native),
                            sigma=sigma, rho=rho, time=time,
                            link_channels=bool(link_channels),
                            threads=threads, grey=not has_channels,
                            steering=steering, steer_channels=steer_channels)
    if not identity:
        out = out.transpose(np.argsort(order).tolist())
    return out
