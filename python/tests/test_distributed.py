# SPDX-License-Identifier: GPL-3.0-or-later
"""A zarr array of 31 megapixels, filtered by a real dask.distributed
scheduler and two worker processes, equals the whole array filtered in this
process; again while one worker is killed in the middle of the run."""

import time

import dask.array as da
import numpy as np
import pytest
import zarr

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
