# SPDX-License-Identifier: GPL-3.0-or-later
"""coherence_shock.dask.shock_filter equals shock_filter on the whole array,
whatever the chunks, on the threaded and the synchronous scheduler."""

import io

import dask.array as da
import numpy as np
from dask.diagnostics import ProgressBar
import pytest

import coherence_shock as cs
import coherence_shock.dask as csd

# sigma 1, rho 2, time 1: two steps, a reach of 16 pixels.
SETTINGS = dict(sigma=1.0, rho=2.0, time=1.0)


def image(shape, dtype=np.uint8, seed=5):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, endpoint=True,
                            dtype=dtype.newbyteorder("=")).astype(dtype)
    return rng.random(shape).astype(dtype)


def test_reach_of_the_table():
    assert cs.reach(**SETTINGS) == 16


# (rows, columns) chunks of a 123 x 101 image; the reach is 16.
CHUNKS = {
    "one chunk": (123, 101),
    "even tiles": (41, 50),
    "uneven last chunks": (50, 40),
    "chunks of the reach": (16, 16),
    "chunks smaller than the reach": (7, 9),
    "a last chunk smaller than the reach": (120, 95),
    "strips": (10, 101),
    "irregular": ((30, 5, 60, 28), (1, 70, 30)),
}


@pytest.mark.parametrize("name", list(CHUNKS))
@pytest.mark.parametrize("link", [False, True])
def test_chunks_give_the_whole_arrays_result(name, link):
    whole = image((123, 101, 3))
    expected = cs.shock_filter(whole, link_channels=link, **SETTINGS)
    array = da.from_array(whole, chunks=CHUNKS[name] + (3,))
    lazy = csd.shock_filter(array, link_channels=link, **SETTINGS)
    assert lazy.shape == whole.shape and lazy.dtype == whole.dtype
    for scheduler in ("threads", "sync"):
        np.testing.assert_array_equal(lazy.compute(scheduler=scheduler),
                                      expected, err_msg=scheduler)


def test_layouts_dtypes_and_channel_chunks():
    rgba = image((90, 70, 4), np.float32)
    expected = cs.shock_filter(rgba, **SETTINGS)
    # Channels first, split over two chunks.
    first = da.from_array(np.moveaxis(rgba, 2, 0), chunks=(2, 20, 25))
    out = csd.shock_filter(first, channel_axis=0, **SETTINGS)
    np.testing.assert_array_equal(out.compute(), np.moveaxis(expected, 2, 0))
    grey = image((90, 70), np.float64)
    np.testing.assert_array_equal(
        csd.shock_filter(da.from_array(grey, chunks=13), **SETTINGS).compute(),
        cs.shock_filter(grey, **SETTINGS))
    deep = (image((90, 70, 3)).astype(np.uint16) * 257 + 3)
    np.testing.assert_array_equal(
        csd.shock_filter(da.from_array(deep, chunks=(20, 33, 3)),
                         **SETTINGS).compute(),
        cs.shock_filter(deep, **SETTINGS))
    # time 0: no halo at all (and float64 comes back through float32).
    np.testing.assert_array_equal(
        csd.shock_filter(da.from_array(grey, chunks=13), time=0).compute(),
        grey.astype(np.float32).astype(np.float64))


def test_bad_arguments_are_refused_when_called():
    array = da.zeros((40, 40, 3), dtype=np.uint8, chunks=20)
    with pytest.raises(ValueError, match="time is 2000"):
        csd.shock_filter(array, time=2000)
    with pytest.raises(TypeError, match="dtype is int64; uint8, uint16, "
                       "uint32, int8, int16, int32, float16, float32"):
        csd.shock_filter(da.zeros((40, 40), dtype=np.int64))
    with pytest.raises(ValueError, match="0 channels"):
        csd.shock_filter(da.zeros((40, 40, 0), dtype=np.uint8))
    # A window short of the reach is refused by the library's tile entry.
    with pytest.raises(ValueError, match="the tile.s is 21 x 21"):
        cs._core.filter_tile(np.zeros((30, 30, 1), np.uint8), 0, 0, 5, 5, 100,
                             100, 1.0, 2.0, 1.0, False, 1)
    nan = da.from_array(np.full((40, 40), np.nan, np.float32), chunks=20)
    with pytest.raises(ValueError, match="not finite"):
        csd.shock_filter(nan, **SETTINGS).compute(scheduler="sync")
    # A sample too large for the filter's arithmetic, in its own chunk.
    for value in (1e30, -1e30):
        big = np.zeros((40, 40), np.float32)
        big[33, 27] = value
        with pytest.raises(ValueError, match="row 33, column 27, channel 0 is "
                           "not finite or beyond the allowed magnitude"):
            csd.shock_filter(da.from_array(big, chunks=20),
                             **SETTINGS).compute(scheduler="sync")




# name: (shape, dtype, chunks, keywords): leading axes in chunks of
# several planes, other dtypes and byte orders.
LEADING = {
    "(T, Z, Y, X, C) int16": ((2, 3, 50, 40, 3), np.int16, (1, 2, 20, 17, 3),
                              {}),
    "OME-Zarr (T, C, Z, Y, X) big-endian uint16": (
        (2, 2, 3, 50, 40), ">u2", (1, 1, 3, 25, 40),
        dict(channel_axis=1, spatial_axes=(-2, -1))),
    "grey Z stack float16": ((5, 50, 40), np.float16, (2, 16, 16),
                             dict(channel_axis=None)),
    "channels between, int8": ((50, 40, 2, 4), np.int8, (20, 40, 1, 2),
                               dict(channel_axis=3, spatial_axes=(0, 1))),
    "uint32 little-endian": ((50, 40, 3), "<u4", (17, 40, 3), {}),
    "six channels first": ((6, 50, 40), np.uint8, (2, 20, 17),
                           dict(channel_axis=0)),
}


@pytest.mark.parametrize("name", list(LEADING))
def test_leading_axes_and_dtypes_give_the_whole_arrays_result(name):
    shape, dtype, chunks, keywords = LEADING[name]
    whole = image(shape, dtype)
    expected = cs.shock_filter(whole, **keywords, **SETTINGS)
    lazy = csd.shock_filter(da.from_array(whole, chunks=chunks), **keywords,
                            **SETTINGS)
    assert lazy.shape == whole.shape
    assert lazy.dtype == whole.dtype.newbyteorder("=")
    got = lazy.compute(scheduler="threads")
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def test_empty_arrays_agree_with_numpy():
    for shape, axis in (((0, 40, 3), -1), ((3, 0, 40, 2), -1),
                        ((4, 5, 0), None)):
        whole = np.zeros(shape, np.uint16)
        expected = cs.shock_filter(whole, channel_axis=axis, **SETTINGS)
        lazy = csd.shock_filter(da.from_array(whole), channel_axis=axis,
                                **SETTINGS)
        got = lazy.compute()
        assert got.shape == expected.shape and got.dtype == expected.dtype


def test_progress_bar_shows_the_run():
    whole = image((90, 70, 3))
    lazy = csd.shock_filter(da.from_array(whole, chunks=(30, 35, 3)),
                            **SETTINGS)
    shown = io.StringIO()
    with ProgressBar(out=shown, dt=0.01):
        got = lazy.compute(scheduler="threads")
    assert "100% Completed" in shown.getvalue()
    np.testing.assert_array_equal(got, cs.shock_filter(whole, **SETTINGS))


def test_steering_channels_as_numpy():
    image = np.random.default_rng(5).integers(0, 65536, (70, 50, 5),
                                               dtype=np.uint16)
    kw = dict(sigma=1.0, rho=2.0, time=2.0, steer=[4, 0])
    got = csd.shock_filter(da.from_array(image, chunks=(35, 25, 5)),
                           **kw).compute(scheduler="sync")
    np.testing.assert_array_equal(got, cs.shock_filter(image, **kw))
