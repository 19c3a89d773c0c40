# SPDX-License-Identifier: GPL-3.0-or-later
"""The Python package coherence_shock for `pip install .`: the compiled
module (python/module.cpp) with the library's core compiled into it, and
the package's Python files (python/coherence_shock/). The numbers need the
flags CMake gives: no fused multiply-add, no fast math."""

import pathlib
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

root = pathlib.Path(__file__).resolve().parent
version = re.search(r"project\(coherence_shock VERSION ([0-9.]+)",
                    (root / "CMakeLists.txt").read_text())[1]
core = sorted(f"filter/{p.name}" for p in (root / "filter").glob("*.cpp"))

# Beside CMake's build/ rather than in it.
(root / "build-python").mkdir(exist_ok=True)
ParallelCompile("NPY_NUM_BUILD_JOBS", default=2).install()
module = Pybind11Extension(
    "coherence_shock._coherence_shock", ["python/module.cpp", *core],
    include_dirs=["."], cxx_std=17,
    define_macros=[("SHOCK_VERSION", f'"{version}"')],
    extra_compile_args=["-ffp-contract=off", "-fno-fast-math", "-O3",
                        "-fno-math-errno", "-fno-trapping-math"],
    extra_link_args=["-pthread"])

setup(
    name="coherence-shock",
    version=version,
    description="Coherence-enhancing shock filter for numpy and Dask arrays",
    long_description=(root / "docs" / "python.md").read_text(),
    long_description_content_type="text/markdown",
    license="GPL-3.0-or-later",
    packages=["coherence_shock"],
    package_dir={"": "python"},
    ext_modules=[module],
    cmdclass={"build_ext": build_ext},
    options={"build": {"build_base": "build-python"},
             "egg_info": {"egg_base": "build-python"}},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"dask": ["dask[array]", "distributed", "zarr"]},
)
