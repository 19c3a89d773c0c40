# SPDX-License-Identifier: GPL-3.0-or-later
"""Run by test_wheel.py with the Python of a virtual environment that holds
only the wheel (and, where its version allows, numpy): the package must come
from that environment. With numpy it filters the 8- and 16-bit netpbm files
given and writes the results; without, the compiled module alone filters
the 8-bit ones through its buffer entry.
   check_wheel.py OUT_FOLDER IN.ppm...
Prints what it did; needs nothing but the standard library and the wheel."""

import importlib.util
import pathlib
import sys
import sysconfig

site = pathlib.Path(sysconfig.get_paths()["platlib"])
out_folder = pathlib.Path(sys.argv[1])
try:
    import numpy as np
except ImportError:
    np = None

if np is None:
    # The package's Python half needs numpy; the compiled half does not.
    [path] = (site / "coherence_shock").glob("_coherence_shock*")
    spec = importlib.util.spec_from_file_location("_coherence_shock", path)
    core = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(core)
    assert core.reach(1.0, 4.0, 8.0) == 224
    done = 0
    for name in sys.argv[2:]:
        data = pathlib.Path(name).read_bytes()
        # As conftest.write_pnm writes them: three lines of header.
        magic, size, maxval, rest = data.split(b"\n", 3)
        width, height = size.split()
        if int(maxval) > 255:
            continue
        shape = (int(height), int(width), 3)
        out = core.filter_buffer(memoryview(rest).cast("B", shape), 1.0, 4.0,
                                 8.0, False, 2)
        header = b"P6\n%d %d\n255\n" % (shape[1], shape[0])
        (out_folder / pathlib.Path(name).name).write_bytes(header + out)
        done += 1
    print(f"compiled module {core.__version__} from {path}, no numpy: "
          f"filtered {done} files")
    sys.exit(0)

import coherence_shock as cs

where = pathlib.Path(cs.__file__).resolve().parent
if where != (site / "coherence_shock").resolve():
    sys.exit(f"check_wheel: coherence_shock comes from {where}, not {site}")
for name in sys.argv[2:]:
    data = pathlib.Path(name).read_bytes()
    magic, size, maxval, rest = data.split(b"\n", 3)
    width, height = size.split()
    dtype = np.dtype(">u2" if int(maxval) > 255 else np.uint8)
    image = np.frombuffer(rest, dtype).reshape(int(height), int(width), 3)
    out = cs.shock_filter(image, threads=2)
    header = b"P6\n%d %d\n%d\n" % (int(width), int(height), int(maxval))
    (out_folder / pathlib.Path(name).name).write_bytes(
        header + out.astype(dtype).tobytes())
print(f"coherence_shock {cs.__version__} from {where} with numpy "
      f"{np.__version__}: filtered {len(sys.argv) - 2} files")
