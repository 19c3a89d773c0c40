#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Times the Krita plug-in's pixel conversions outside Krita.

  krita_samples.py PYKRITA [--megapixels 12] [--depths U8,U16,F16,F32]

samples.to_filter and samples.from_filter of the plug-in in PYKRITA (a
build's staged build/krita/pykrita, whose lib/ holds the library) on an RGBA
layer of the given size at each depth, as Krita's pixelData gives it: the
time of each and a digest of the bytes that go back to Krita, which is the
same for any version of the plug-in that keeps the bytes.
"""

import argparse
import array
import ctypes
import hashlib
import inspect
import os
import random
import struct
import sys
import time
import types


def plugin_samples(pykrita):
    # The package without its __init__, which needs Krita.
    package = types.ModuleType("coherence_shock_krita")
    package.__path__ = [os.path.join(pykrita, "coherence_shock_krita")]
    sys.modules["coherence_shock_krita"] = package
    from coherence_shock_krita import samples
    return samples


def layer_bytes(depth, width, height):
    """Random linear light for floats, random samples otherwise; one row
    repeated, so that making it takes no time."""
    rng = random.Random(1)
    n = width * 4
    if depth == "U8":
        row = bytes(rng.randrange(256) for _ in range(n))
    elif depth == "U16":
        row = array.array("H", (rng.randrange(65536) for _ in range(n)))
        row = row.tobytes()
    else:
        row = array.array("f", (rng.random() for _ in range(n)))
        row = (row.tobytes() if depth == "F32" else
               struct.pack("=%de" % n, *row))
    return row * height


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pykrita")
    parser.add_argument("--megapixels", type=float, default=12)
    parser.add_argument("--depths", default="U8,U16,F16,F32")
    args = parser.parse_args()
    samples = plugin_samples(args.pykrita)
    width = 4000
    height = max(1, round(args.megapixels * 1e6 / width))
    # A plug-in from before to_filter took the window takes three arguments.
    where = [(0, 0, width, height)]
    if len(inspect.signature(samples.to_filter).parameters) == 3:
        where = []
    kinds = {"bytes": ctypes.c_ubyte, "words": ctypes.c_ushort,
             "floats": ctypes.c_float}
    for depth in args.depths.split(","):
        raw = layer_bytes(depth, width, height)
        start = time.perf_counter()
        filter_samples, kind = samples.to_filter(raw, "RGBA", depth,
                                                 *where)
        middle = time.perf_counter()
        # The filter's output as run_tile gives it: a ctypes array.
        out = (kinds[kind] * len(filter_samples)).from_buffer(filter_samples)
        back = samples.from_filter(out, "RGBA", depth)
        end = time.perf_counter()
        print("%s RGBA %d x %d: to_filter %.1f s, from_filter %.1f s, "
              "bytes %s" % (depth, width, height, middle - start, end - middle,
                            hashlib.sha256(back).hexdigest()[:16]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
