# SPDX-License-Identifier: GPL-3.0-or-later
"""A zarr array of 31 megapixels, filtered by a real dask.distributed
scheduler and two worker processes, equals the whole array filtered in this
process; again while one worker is killed in the middle of the run. A
worker without the package fails the run with an error."""

import os
import time

import dask.array as da
import numpy as np
import pytest
import zarr
from distributed import progress

import coherence_shock as cs
import coherence_shock.dask as csd
from cluster import Cluster, held, holding

# 6144 x 5120 RGB in tiles of 1024 x 1024; 4 steps, a reach of 32.
SHAPE, TILE = (6144, 5120, 3), (1024, 1024, 3)
SETTINGS = dict(sigma=1.0, rho=2.0, time=2.0)


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    folder = tmp_path_factory.mktemp("zarr")
    rng = np.random.default_rng(27)
    # Noisy stripes at a slant: structure for the filter to follow.
    y, x = np.mgrid[:SHAPE[0], :SHAPE[1]]
    stripes = (np.sin((x + 0.6 * y) / 5.0) * 90 + 128).astype(np.int16)
    image = np.clip(stripes[:, :, None] + rng.integers(
        -40, 40, SHAPE, dtype=np.int16), 0, 255).astype(np.uint8)
    del y, x, stripes
    source = zarr.open(str(folder / "in.zarr"), mode="w", shape=SHAPE,
                       chunks=TILE, dtype=np.uint8)
    source[:] = image
    expected = cs.shock_filter(image, threads=2, **SETTINGS)
    return folder, expected


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(str(tmp_path_factory.mktemp("cluster")))
    try:
        yield c
    finally:
        c.stop()
    for p in c.processes:
        assert p.poll() is not None


def filter_store(client, folder, name, gate=None):
    filtered = csd.shock_filter(da.from_zarr(str(folder / "in.zarr")),
                                **SETTINGS)
    if gate:
        filtered = filtered.map_blocks(held, gate, dtype=filtered.dtype)
    store = str(folder / name)
    return store, client.compute(
        filtered.to_zarr(store, compute=False, overwrite=True))


def test_two_workers_then_one_killed_mid_run(stores, cluster):
    folder, expected = stores
    with cluster.client() as client:
        assert cs.reach(**SETTINGS) == 32
        start = time.monotonic()
        store, future = filter_store(client, folder, "two.zarr")
        future.result(timeout=600)
        print(f"two workers: {time.monotonic() - start:.2f} s")
        np.testing.assert_array_equal(zarr.open(store, mode="r")[:], expected)

        # Every tile's task holds at a gate before its tile is stored: worker
        # 0 is killed while it holds one, then the gate opens.
        gate = folder / "gate"
        gate.mkdir()
        store, future = filter_store(client, folder, "killed.zarr", str(gate))
        victim = cluster.workers[0]
        both = {w.pid for w in cluster.workers}
        end = time.monotonic() + 600
        while holding(gate) != both:
            assert not future.done(), future.exception()
            assert time.monotonic() < end, (
                f"waited 600 s for both workers to hold a tile; holding: "
                f"{holding(gate)}, workers: {both}")
            time.sleep(0.05)
        cluster.kill_worker(0)
        (gate / "go").touch()
        print(f"killed worker 0 (pid {victim.pid}) while it held a tile")
        future.result(timeout=600)
        assert len(client.scheduler_info()["workers"]) == 1
        assert victim.poll() is not None
        np.testing.assert_array_equal(zarr.open(store, mode="r")[:], expected)


def test_distributed_progress_shows_the_run(cluster, capsys):
    whole = np.random.default_rng(3).integers(0, 256, (300, 200, 3),
                                              dtype=np.uint8)
    lazy = csd.shock_filter(da.from_array(whole, chunks=(100, 100, 3)),
                            **SETTINGS)
    with cluster.client() as client:
        future = client.compute(lazy)
        progress(future, notebook=False)
        got = future.result(timeout=600)
    assert "100% Completed" in capsys.readouterr().out
    np.testing.assert_array_equal(got, cs.shock_filter(whole, **SETTINGS))


def test_a_worker_without_the_package_fails_the_run(tmp_path):
    # The worker's Python is this one, without the build's folder on its
    # path: it has Dask and numpy but not coherence_shock.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    c = Cluster(str(tmp_path), workers=1, worker_env=env)
    try:
        with c.client() as client:
            assert not client.run(
                lambda: __import__("importlib.util").util.find_spec(
                    "coherence_shock") is not None)[
                        next(iter(client.scheduler_info()["workers"]))]
            lazy = csd.shock_filter(da.zeros((64, 64), np.uint8,
                                             chunks=32), time=1)
            # An error within the timeout, not a wait for a worker that
            # could run the task.
            with pytest.raises(ImportError,
                               match="cannot be imported by the Dask worker"):
                client.compute(lazy).result(timeout=120)
    finally:
        c.stop()
