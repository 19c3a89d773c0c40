# SPDX-License-Identifier: GPL-3.0-or-later
"""Run by scripts/test-packages.sh with the packages installed: the module
comes from Debian's Python folder and gives the bytes (8-bit, 16-bit) and
floats of shock-filter from PATH on the sample image.
   check_installed.py SAMPLE.ppm"""

import pathlib
import shutil
import sys
import tempfile

import numpy as np

import coherence_shock
from conftest import read_pnm
from test_shock_filter import (test_bytes_equal_the_tools_8_and_16_bit_results,
                               test_floats_equal_the_tools_on_a_float_file)

where = "/usr/lib/python3/dist-packages/coherence_shock/"
if not coherence_shock.__file__.startswith(where):
    sys.exit(f"check_installed: coherence_shock comes from "
             f"{coherence_shock.__file__}, not {where}")
print(coherence_shock.shock_filter(np.zeros((8, 8, 3), np.uint8)).shape)
tool, sample = shutil.which("shock-filter"), read_pnm(sys.argv[1])
with tempfile.TemporaryDirectory() as folder:
    for link in (False, True):
        test_bytes_equal_the_tools_8_and_16_bit_results(
            tool, sample, pathlib.Path(folder), link)
    test_floats_equal_the_tools_on_a_float_file(tool, sample,
                                                pathlib.Path(folder))
print(f"check_installed: coherence_shock {coherence_shock.__version__} gives "
      f"shock-filter's 8-bit, 16-bit and float results on the sample image")
