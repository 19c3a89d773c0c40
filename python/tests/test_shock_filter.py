# SPDX-License-Identifier: GPL-3.0-or-later
"""coherence_shock.shock_filter against the shock-filter tool, and its
layouts, dtypes, errors, progress and interrupts."""

import functools
import math
import os
import queue
import signal
import sys
import subprocess
import threading
import time

import numpy as np
import pytest

import coherence_shock as cs
from conftest import read_pnm, run_tool, write_pfm, write_pnm


def random_image(shape, dtype, seed=1):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, dtype=dtype,
                            endpoint=True)
    return rng.random(shape).astype(dtype)


# The tool's sRGB curve, in double precision with the C library's pow.
def to_perceptual(v):
    a = abs(v)
    p = a * 12.92 if a <= 0.0031308 else 1.055 * math.pow(a, 1 / 2.4) - 0.055
    return -p if v < 0 else p


def to_linear(v):
    a = abs(v)
    lin = a / 12.92 if a <= 0.04045 else math.pow((a + 0.055) / 1.055, 2.4)
    return -lin if v < 0 else lin


def curve(image, f):
    flat = [f(float(v)) for v in image.ravel()]
    return np.array(flat, np.float32).reshape(image.shape)


@pytest.mark.parametrize("link", [False, True])
def test_bytes_equal_the_tools_8_and_16_bit_results(tool, sample, tmp_path,
                                                    link):
    flags = ["--link-channels"] if link else []
    # 8-bit, and 16-bit with every sample off the 8-bit grid.
    deep = (sample.astype(np.uint16) * 257 + np.arange(
        sample.size, dtype=np.uint16).reshape(sample.shape) % 200)
    for image in (sample, deep):
        path_in, path_out = tmp_path / "in.ppm", tmp_path / "out.ppm"
        write_pnm(path_in, image)
        run_tool(tool, *flags, path_in, path_out)
        ours = cs.shock_filter(image, link_channels=link, threads=2)
        assert ours.dtype == image.dtype
        np.testing.assert_array_equal(ours, read_pnm(path_out))


def test_floats_equal_the_tools_on_a_float_file(tool, sample, tmp_path):
    # The tool reads a float file as linear light and filters its
    # perceptual values; here the same values go in as float32 directly.
    linear = curve(sample.astype(np.float32) / 255, to_linear)
    write_pfm(tmp_path / "in.pfm", linear)
    run_tool(tool, tmp_path / "in.pfm", tmp_path / "out.tif")
    subprocess.run(["vips", "rawsave", str(tmp_path / "out.tif"),
                    str(tmp_path / "out.raw")], check=True)
    theirs = np.fromfile(tmp_path / "out.raw", np.float32).reshape(
        sample.shape)
    ours = cs.shock_filter(curve(linear, to_perceptual))
    assert ours.dtype == np.float32
    np.testing.assert_array_equal(curve(ours, to_linear), theirs)


def test_layouts_give_the_same_result():
    image = random_image((37, 29, 3), np.uint8)
    expected = cs.shock_filter(image, time=2)
    before = image.copy()
    cases = {
        "channels first": (np.ascontiguousarray(np.moveaxis(image, 2, 0)), 0),
        "channels first, negative axis":
            (np.ascontiguousarray(np.moveaxis(image, 2, 0)), -3),
        "channels in the middle":
            (np.ascontiguousarray(np.moveaxis(image, 2, 1)), 1),
        "Fortran order": (np.asfortranarray(image), -1),
        "a strided view": (np.repeat(image, 2, axis=1)[:, ::2], 2),
        "big-endian": (image.astype(">u1"), -1),
    }
    for name, (array, axis) in cases.items():
        out = cs.shock_filter(array, time=2, channel_axis=axis)
        assert out.shape == array.shape and out.dtype == array.dtype, name
        np.testing.assert_array_equal(np.moveaxis(out, axis, -1), expected,
                                      err_msg=name)
    np.testing.assert_array_equal(image, before)


def test_grey_rgba_and_dtypes():
    grey = random_image((31, 40), np.uint8, 2)
    np.testing.assert_array_equal(
        cs.shock_filter(grey, time=2),
        cs.shock_filter(grey[:, :, None], time=2)[:, :, 0])
    np.testing.assert_array_equal(
        cs.shock_filter(grey, time=2, channel_axis=None),
        cs.shock_filter(grey, time=2))
    for channels in (1, 2, 3, 4):
        floats = random_image((25, 21, channels), np.float32, channels)
        out = cs.shock_filter(floats, time=2, link_channels=True)
        # float64 is filtered in float32.
        wide = cs.shock_filter(floats.astype(np.float64), time=2,
                               link_channels=True)
        assert wide.dtype == np.float64
        np.testing.assert_array_equal(wide, out.astype(np.float64))
        assert not np.array_equal(out, floats)
    # time 0 runs no step; 16-bit samples come back as they went in.
    deep = random_image((9, 7, 3), np.uint16)
    np.testing.assert_array_equal(cs.shock_filter(deep, time=0), deep)


def shifted(image, unsigned):
    """A signed image moved onto the unsigned type of its width (v - min),
    and back."""
    offset = -np.iinfo(image.dtype).min
    return (image.astype(np.int64) + offset).astype(unsigned)


def unshifted(image, signed):
    return (image.astype(np.int64) + np.iinfo(signed).min).astype(signed)


def round_half_up(x):
    return np.floor(x + 0.5)


# Each dtype against the entries it is defined by: signed integers as the
# unsigned ones on v - min, uint32 and float16 through float32.
DTYPE_CASES = {
    "int8": (np.int8, lambda im: unshifted(
        cs.shock_filter(shifted(im, np.uint8), time=2), np.int8)),
    "int16": (np.int16, lambda im: unshifted(
        cs.shock_filter(shifted(im, np.uint16), time=2), np.int16)),
    "int32": (np.int32, lambda im: unshifted(
        cs.shock_filter(shifted(im, np.uint32), time=2), np.int32)),
    "uint32": (np.uint32, lambda im: round_half_up(np.clip(cs.shock_filter(
        (im / 4294967295.0).astype(np.float32), time=2).astype(np.float64),
        0, 1) * 4294967295.0).astype(np.uint32)),
    "float16": (np.float16, lambda im: cs.shock_filter(
        im.astype(np.float32), time=2).astype(np.float16)),
    "uint16": (np.uint16, None),
    "uint8": (np.uint8, None),
    "float32": (np.float32, None),
    "float64": (np.float64, None),
}


@pytest.mark.parametrize("name", list(DTYPE_CASES))
def test_dtypes_and_byte_orders(name):
    dtype, reference = DTYPE_CASES[name]
    image = random_image((23, 19, 3), dtype, 4)
    out = cs.shock_filter(image, time=2)
    assert out.dtype == image.dtype
    assert not np.array_equal(out, image)
    if reference is not None:
        np.testing.assert_array_equal(out, reference(image))
    # Both byte orders, each in its two layouts, give the native result.
    for order in "<>":
        swapped = image.astype(image.dtype.newbyteorder(order))
        for array in (swapped, np.asfortranarray(swapped)):
            got = cs.shock_filter(array, time=2)
            assert got.dtype == image.dtype, (order, got.dtype)
            np.testing.assert_array_equal(got, out, err_msg=order)


# name: (shape, dtype, keywords, the leading shape, a plane (rows,
# columns[, channels]) of the image and of the result at a leading index).
LEADING_CASES = {
    "(T, Z, Y, X, C)": ((2, 3, 21, 18, 3), np.uint8, {}, (2, 3),
                        lambda a, i: a[i]),
    "OME-Zarr (T, C, Z, Y, X)": (
        (2, 3, 2, 21, 18), np.uint16,
        dict(channel_axis=1, spatial_axes=(-2, -1)), (2, 2),
        lambda a, i: np.moveaxis(a[i[0], :, i[1]], 0, -1)),
    "a Z stack of grey planes": ((4, 21, 18), np.float32,
                                 dict(channel_axis=None), (4,),
                                 lambda a, i: a[i]),
    "image axes first, channels between": (
        (21, 18, 2, 4), np.int16,
        dict(channel_axis=3, spatial_axes=(0, 1)), (2,),
        lambda a, i: a[:, :, i[0], :]),
    "columns before rows": ((3, 18, 21), np.float64,
                            dict(channel_axis=None, spatial_axes=(2, 1)),
                            (3,), lambda a, i: a[i[0]].T),
}


@pytest.mark.parametrize("name", list(LEADING_CASES))
def test_leading_axes_are_filtered_plane_by_plane(name):
    shape, dtype, keywords, leading, plane = LEADING_CASES[name]
    image = random_image(shape, dtype, 6)
    out = cs.shock_filter(image, time=1, **keywords)
    assert out.shape == image.shape and out.dtype == image.dtype
    for i in np.ndindex(*leading):
        np.testing.assert_array_equal(
            plane(out, i), cs.shock_filter(plane(image, i), time=1),
            err_msg=str(i))


def test_any_channel_count_and_the_steering_channels():
    rng = np.random.default_rng(11)
    image = rng.integers(0, 256, (40, 33, 6), dtype=np.uint8)
    kw = dict(sigma=1.5, rho=3.0, time=2.0)
    # A channel that does not steer comes out as the one non-steering
    # channel of an image of the steering channels and itself.
    got = cs.shock_filter(image, steer=[3, 1], **kw)
    both = cs.shock_filter(image[..., [3, 1]], **kw)
    np.testing.assert_array_equal(got[..., [3, 1]], both)
    for k in (0, 2, 4, 5):
        alone = cs.shock_filter(image[..., [3, 1, k]], steer=[0, 1], **kw)
        np.testing.assert_array_equal(got[..., k], alone[..., 2])
    # The defaults: every channel of five or more steers, the first three
    # of four.
    np.testing.assert_array_equal(cs.shock_filter(image, **kw),
                                  cs.shock_filter(image, steer=range(6), **kw))
    rgba = image[..., :4]
    np.testing.assert_array_equal(cs.shock_filter(rgba, **kw),
                                  cs.shock_filter(rgba, steer=[0, 1, 2], **kw))
    for steer, error, text in (
            ([0, 0], ValueError, "different channels of the image's 6"),
            ([6], ValueError, "steer is [6]"),
            ([], ValueError, "one or more"),
            ("ab", TypeError, "sequence of channel numbers")):
        with pytest.raises(error, match=text.replace("[", r"\[")
                           .replace("]", r"\]")):
            cs.shock_filter(image, steer=steer, **kw)
    with pytest.raises(ValueError, match="takes no steer"):
        cs.shock_filter(rgba, steer=[0], link_channels=True)
    with pytest.raises(ValueError, match="link channels is for grey, RGB"):
        cs.shock_filter(image, link_channels=True)


def test_the_buffer_entry_gives_the_bytes_without_numpy():
    # What a Python without numpy can call: bytes in and out.
    image = random_image((23, 19, 3), np.uint8, 8)
    view = memoryview(image.tobytes()).cast("B", image.shape)
    out = cs._core.filter_buffer(view, 1.0, 2.0, 2.0, False, 1)
    np.testing.assert_array_equal(
        np.frombuffer(out, np.uint8).reshape(image.shape),
        cs.shock_filter(image, 1.0, 2.0, 2.0))
    with pytest.raises(TypeError, match="format 'B'"):
        cs._core.filter_buffer(memoryview(b"ab"), 1.0, 2.0, 2.0, False, 1)


def test_empty_arrays_come_back_empty():
    for shape, axis in (((0, 21, 18, 3), -1), ((5, 0, 3), -1),
                        ((2, 4, 0), None)):
        image = np.zeros(shape, np.float32)
        out = cs.shock_filter(image, channel_axis=axis)
        assert out.shape == shape and out.dtype == image.dtype
        assert out is not image


def test_samples_at_the_magnitude_limit_give_finite_results():
    limit = np.float32(cs.MAX_MAGNITUDE)
    for channels in (1, 2, 3, 4):
        for link in (False, True):
            image = np.full((9, 7, channels), limit, np.float32)
            image[::2, 1::2] = -limit
            image[1::2, ::2] = -limit
            out = cs.shock_filter(image, time=2, link_channels=link)
            assert np.isfinite(out).all(), (channels, link)


def test_bad_arguments_are_refused_naming_what_is_allowed():
    good = np.zeros((8, 8, 3), np.uint8)
    nan = np.zeros((8, 8), np.float32)
    nan[3, 5] = np.nan
    cases = [
        (dict(sigma=0), ValueError, "sigma is 0"),
        (dict(rho=1000), ValueError, "rho is 1000"),
        (dict(time=float("inf")), ValueError, "time is inf"),
        (dict(sigma="1"), TypeError, "sigma must be a real number, not str"),
        (dict(threads=1.5), TypeError, "threads must be an integer"),
        (dict(channel_axis=3), ValueError, "-3 to 2 are allowed"),
        (dict(channel_axis=1.0), TypeError, "channel_axis must be an integer"),
        (dict(spatial_axes=(0, 2)), ValueError, "must name different axes"),
        (dict(spatial_axes=(0, 0)), ValueError, "must name different axes"),
        (dict(spatial_axes=(0, 5)), ValueError, "spatial_axes[1] is 5"),
        (dict(spatial_axes=3), TypeError, "spatial_axes must be two axes"),
        (dict(image=np.zeros((8, 8, 0), np.uint8)), ValueError,
         "0 channels on axis 2; 1 or more are allowed"),
        (dict(image=np.zeros((8, 8, 5), np.uint8), link_channels=True),
         ValueError, "link channels is for grey, RGB and RGBA images"),
        (dict(progress=3), TypeError, "progress must be callable"),
        (dict(image=np.zeros(8, np.uint8)), ValueError,
         "1 dimensions; 2 (grey) or more"),
        (dict(image=np.zeros((8, 8), np.int64)), TypeError,
         "dtype is int64; uint8, uint16, uint32, int8, int16, int32, "
         "float16, float32 and float64 are allowed, in either byte order"),
        (dict(image=np.zeros((8, 8), ">c8")), TypeError, "dtype is >c8; "),
        (dict(image=nan), ValueError,
         "row 3, column 5, channel 0 is not finite"),
        (dict(image=np.full((8, 8), np.inf)), ValueError,
         "row 0, column 0, channel 0 is not finite"),
    ]
    # Samples whose squares overflow the filter's float arithmetic count as
    # not finite, in float32 and float64.
    for value in (1e30, -1e30, 2e15):
        for dtype in (np.float32, np.float64):
            big = np.zeros((8, 8, 3), dtype)
            big[2, 6, 1] = value
            shown = "(%.9g)" % float(dtype(value))
            cases.append((dict(image=big), ValueError,
                          "row 2, column 6, channel 1 is not finite or beyond "
                          "the allowed magnitude " + shown + "; every sample "
                          "must be a finite number from -1e+15 to 1e+15"))
    for kwargs, error, message in cases:
        kwargs.setdefault("image", good)
        with pytest.raises(error) as info:
            cs.shock_filter(**kwargs)
        assert message in str(info.value), (kwargs, str(info.value))
    with pytest.raises(ValueError, match="time is 2000"):
        cs.reach(time=2000)


def test_settings_table_reach_and_version():
    names = [s.name for s in cs.SETTINGS]
    assert names == ["sigma", "rho", "time"]
    assert [s.default for s in cs.SETTINGS] == [1.0, 4.0, 8.0]
    assert all(s.min < s.default <= s.max for s in cs.SETTINGS)
    assert cs.SWITCHES[0].name == "link-channels"
    assert cs.SWITCHES[0].default is False
    assert cs.reach(time=0) == 0
    assert cs.reach() > cs.reach(time=1) > 0
    assert cs.__version__.count(".") == 2
    doc = cs.shock_filter.__doc__
    for section in ("Parameters", "Returns", "Raises", "Notes", "Examples"):
        assert f"\n    {section}\n    ----" in doc


def test_progress_is_reported_and_its_errors_stop_the_run():
    image = random_image((40, 40, 3), np.uint8)
    fractions = []
    cs.shock_filter(image, time=2, progress=fractions.append)
    # Before each of the four steps (and within them), rising to the end.
    assert fractions[0] == 0 and fractions[-1] == 1.0
    assert fractions == sorted(fractions)
    assert {0.25, 0.5, 0.75} <= set(fractions)

    class Stop(Exception):
        pass

    def fail(fraction):
        if fraction >= 0.5:
            raise Stop()

    before = image.copy()
    with pytest.raises(Stop):
        cs.shock_filter(image, time=2, progress=fail)
    np.testing.assert_array_equal(image, before)

    # Returning False stops it too, at that call: no step after it runs.
    seen = []

    def decline(fraction):
        seen.append(fraction)
        return fraction < 0.5

    with pytest.raises(cs.Stopped, match="returned False"):
        cs.shock_filter(image, time=2, progress=decline)
    assert seen[-1] >= 0.5 and all(f < 0.5 for f in seen[:-1])
    # Over planes, the fraction covers them all: the first plane's half,
    # then the second's.
    fractions = []
    cs.shock_filter(np.stack([image] * 2), time=1, progress=fractions.append)
    assert fractions[0] == 0 and fractions[-1] == 1.0
    assert fractions == sorted(fractions)
    assert fractions.count(0.5) == 2


def test_ctrl_c_stops_within_a_step():
    # A real SIGINT, as a terminal sends it, while the filter runs. The
    # progress function is all builtins, which run no Python code that
    # could notice the signal: the filter's own check between steps has to.
    # Each progress call takes an item from a queue, so the run passes its
    # first three steps and waits in its fourth call until the signal has
    # been handled (sent to this other thread, whose handler has run when
    # pthread_kill returns) and one more item comes: it must then stop at
    # its next check, whatever the machine's pace. Should it not, its next
    # call would wait for ever: after ten minutes items come at every step,
    # so that the test fails instead.
    image = random_image((300, 300, 3), np.float32)
    before = image.copy()
    steps = queue.SimpleQueue()
    for _ in range(3):
        steps.put(0)
    progress = functools.partial(next, iter(steps.get, None))
    ended = threading.Event()
    extra = []

    def interrupt():
        while not steps.empty():
            time.sleep(0.001)
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        steps.put(0)
        if not ended.wait(600):
            while not ended.wait(0.01):
                steps.put(0)
                extra.append(1)

    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            cs.shock_filter(image, time=100, progress=progress)
    finally:
        ended.set()
        sender.join()
    assert not extra, "the run went on past the check after the signal"
    np.testing.assert_array_equal(image, before)


def test_other_threads_run_while_it_filters():
    # Between the first progress call and the last, the main thread is
    # either in the filter's own code, with shock_filter's frame innermost,
    # or in the progress function, with its own frame innermost. A watcher
    # that sees shock_filter's frame there ran while the filter worked: the
    # interpreter's lock was free. Held by the filter, the lock would pass
    # to the watcher only inside the progress function.
    image = random_image((600, 600), np.float32)
    main = threading.get_ident()
    calls, seen = [], []
    done = threading.Event()

    def watch():
        while not done.is_set():
            frame = sys._current_frames().get(main)
            if frame is not None:
                seen.append((frame.f_code.co_name, len(calls)))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        cs.shock_filter(image, time=4, threads=1,
                        progress=lambda f: calls.append(f))
    finally:
        done.set()
        watcher.join()
    assert calls[0] == 0.0 and calls[-1] == 1.0
    within = {name for name, n in seen if 1 <= n < len(calls)}
    assert "shock_filter" in within, within
