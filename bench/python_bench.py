#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Times the Python package against the library.

  python_bench.py call BUILD [--megapixels 1,12] [--threads 2] [--repeat 5]
      coherence_shock.shock_filter on shock_bench's RGB picture at the
      defaults against the C++ entry (fast_filter_bytes_in_place, timed by
      BUILD/bench/shock_bench), run in turn, each the median of --repeat.
  python_bench.py dask BUILD [--megapixels 31]
      coherence_shock.dask.shock_filter over a zarr array on a real
      dask.distributed cluster of one and of two single-threaded worker
      processes on this machine, the chunks one after another in one
      process for three tile sizes, and the halo's share for each.

BUILD is the build folder; its python/ folder is imported.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def photo_like(w, h):
    """shock_bench's picture, sample for sample."""
    n = w * h * 3
    # Its generator: s = s * 1664525 + 1013904223 (mod 2^32), one per
    # sample, from 7; jumped ahead a block at a time.
    block = 1 << 16
    first = np.empty(block, np.uint64)
    s = 7
    for i in range(block):
        s = (s * 1664525 + 1013904223) & 0xFFFFFFFF
        first[i] = s
    a, c = 1, 0
    for _ in range(block):
        a, c = (a * 1664525) & 0xFFFFFFFF, (c * 1664525 + 1013904223) & 0xFFFFFFFF
    seq = np.empty(-(-n // block) * block, np.uint64)
    seq[:block] = first
    for start in range(block, seq.size, block):
        seq[start:start + block] = (seq[start - block:start] * np.uint64(a) +
                                    np.uint64(c)) & np.uint64(0xFFFFFFFF)
    noise = (seq[:n] >> np.uint64(29)).astype(np.int64).reshape(h, w, 3)
    y, x, k = np.ogrid[:h, :w, :3]
    phase = (x * 3 + y * 5 + (y // 7) * (x // 11) % 13 + 4 * k) % 48
    tri = np.where(phase < 24, phase, 48 - phase)
    return (30 + tri * 8 + noise).astype(np.uint8)


def shock_bench_seconds(build, mp, threads):
    out = subprocess.run(
        [os.path.join(build, "bench", "shock_bench"), "--threads",
         str(threads), "--megapixels", str(mp), "--repeat", "1",
         "--no-plain"], check=True, capture_output=True, text=True).stdout
    m = re.search(r"^(\d+) x (\d+)\s+\d+\s+([\d.]+)\s+([\d.]+)", out,
                  re.M)
    return int(m[1]), int(m[2]), float(m[3]), float(m[4])


def call(args):
    import coherence_shock as cs
    for mp in args.megapixels:
        cxx, py, cxx_cpu, py_cpu = [], [], [], []
        image = None
        for _ in range(args.repeat):
            w, h, seconds, cpu = shock_bench_seconds(args.build, mp,
                                                     args.threads)
            cxx.append(seconds)
            cxx_cpu.append(cpu)
            if image is None:
                image = photo_like(w, h)
            start, cpu = time.perf_counter(), time.process_time()
            cs.shock_filter(image, threads=args.threads)
            py.append(time.perf_counter() - start)
            py_cpu.append(time.process_time() - cpu)
        c, p = statistics.median(cxx), statistics.median(py)
        cc, pc = statistics.median(cxx_cpu), statistics.median(py_cpu)
        print(f"{w} x {h} RGB, {args.threads} threads, median of "
              f"{args.repeat}: C++ {c:.3f} s (cpu {cc:.2f} s), Python "
              f"{p:.3f} s (cpu {pc:.2f} s): {100 * (p / c - 1):+.1f} % "
              f"(cpu {100 * (pc / cc - 1):+.1f} %)", flush=True)


def workers_cpu(cluster):
    """The processor time the cluster's worker processes have used."""
    import psutil
    total = 0.0
    for w in cluster.workers:
        t = psutil.Process(w.pid).cpu_times()
        total += t.user + t.system
    return total


def dask_runs(args):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(
        __file__)), "..", "python", "tests"))
    from cluster import Cluster
    import dask.array as da
    import zarr
    import coherence_shock as cs
    import coherence_shock.dask as csd
    settings = dict(sigma=1.0, rho=2.0, time=2.0)
    side = int((args.megapixels[0] * 1e6) ** 0.5) // 1024 * 1024
    shape = (side, side, 3)
    with tempfile.TemporaryDirectory() as folder:
        image = photo_like(side, side)
        zarr.open(os.path.join(folder, "in.zarr"), mode="w", shape=shape,
                  chunks=(1024, 1024, 3), dtype=np.uint8)[:] = image
        # Wall time, and processor time, which moves less when other work
        # shares the machine.
        start, cpu = time.perf_counter(), time.process_time()
        cs.shock_filter(image, threads=1, **settings)
        print(f"{side} x {side} RGB, reach {cs.reach(**settings)}: "
              f"one call on one thread {time.perf_counter() - start:.2f} s "
              f"(cpu {time.process_time() - cpu:.2f} s)", flush=True)
        # The halo's cost in time: the chunks one after another in this
        # process, against the one call above.
        for tile in (512, 1024, 2048):
            lazy = csd.shock_filter(da.from_array(image, chunks=(tile, tile, 3)),
                                    **settings)
            start, cpu = time.perf_counter(), time.process_time()
            lazy.compute(scheduler="sync")
            print(f"tiles of {tile}, one after another: "
                  f"{time.perf_counter() - start:.2f} s "
                  f"(cpu {time.process_time() - cpu:.2f} s)", flush=True)
        for workers in (1, 2):
            c = Cluster(tempfile.mkdtemp(dir=folder), workers=workers)
            try:
                with c.client() as client:
                    times, cpus = [], []
                    for run in range(3):
                        before = workers_cpu(c)
                        lazy = csd.shock_filter(
                            da.from_zarr(os.path.join(folder, "in.zarr")),
                            **settings)
                        start = time.perf_counter()
                        client.compute(lazy.to_zarr(
                            os.path.join(folder, f"out{run}.zarr"),
                            compute=False, overwrite=True)).result()
                        times.append(time.perf_counter() - start)
                        cpus.append(workers_cpu(c) - before)
                print(f"{workers} worker(s), tiles of 1024, median of 3: "
                      f"{statistics.median(times):.2f} s, the workers' cpu "
                      f"{statistics.median(cpus):.2f} s", flush=True)
            finally:
                c.stop()
    for r in (cs.reach(**settings), cs.reach()):
        shares = []
        for tile in (256, 512, 1024, 2048, 4096):
            # An inner tile's window against the tile itself.
            shares.append(f"{tile}: {((tile + 2 * r) / tile) ** 2 - 1:.0%}")
        print(f"halo of an inner tile, reach {r}: " + ", ".join(shares))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", choices=["call", "dask"])
    parser.add_argument("build")
    parser.add_argument("--megapixels", default=None)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    default = "1,12" if args.mode == "call" else "31"
    args.megapixels = [int(m) for m in (args.megapixels or default).split(",")]
    # This process and the workers it starts import the build's package.
    package = os.path.abspath(os.path.join(args.build, "python"))
    sys.path.insert(0, package)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        filter(None, [package, os.environ.get("PYTHONPATH")]))
    (call if args.mode == "call" else dask_runs)(args)


if __name__ == "__main__":
    main()
