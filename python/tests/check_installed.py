# SPDX-License-Identifier: GPL-3.0-or-later
"""Run by scripts/test-packages.sh with the packages installed: the module
comes from Debian's Python folder and gives shock-filter's bytes.
   check_installed.py SAMPLE.ppm TOOL_RESULT.ppm"""

import sys

import numpy as np

import coherence_shock
from conftest import read_pnm

where = "/usr/lib/python3/dist-packages/coherence_shock/"
if not coherence_shock.__file__.startswith(where):
    sys.exit(f"check_installed: coherence_shock comes from "
             f"{coherence_shock.__file__}, not {where}")
print(coherence_shock.shock_filter(np.zeros((8, 8, 3), np.uint8)).shape)
sample, expected = (read_pnm(path) for path in sys.argv[1:3])
if not np.array_equal(coherence_shock.shock_filter(sample), expected):
    sys.exit("check_installed: the installed module's result differs from "
             "shock-filter's")
print(f"check_installed: coherence_shock {coherence_shock.__version__} and "
      f"shock-filter agree on {expected.size} samples")
