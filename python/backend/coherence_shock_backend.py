# SPDX-License-Identifier: GPL-3.0-or-later
"""The build backend of `pip wheel .` and `pip install .` (PEP 517).

It needs nothing from a package index: the standard library, CMake, a C++
compiler and pybind11's CMake files (Debian's pybind11-dev). CMake builds
the compiled module for the interpreter that runs this backend, with the
library's core linked in and the project's number flags, and the wheel is
written here, so pip's isolated build environment stays empty.

Settings, passed as environment variables or pip's --config-settings:
CMAKE_ARGS (more CMake arguments, shell-quoted), build-dir (a folder to
keep the CMake build in; a temporary one otherwise), parallel (build jobs).
"""

import base64
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = "coherence_shock"
DIST = "coherence-shock"
SOURCES = ("__init__.py", "dask.py")


def _version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(coherence_shock VERSION ([0-9.]+)", text)[1]


def _metadata():
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {DIST}",
        f"Version: {_version()}",
        "Summary: Coherence-enhancing shock filter for numpy and Dask arrays",
        "License: GPL-3.0-or-later",
        "Requires-Python: >=3.8",
        "Requires-Dist: numpy",
        "Provides-Extra: dask",
        'Requires-Dist: dask[array]; extra == "dask"',
        'Requires-Dist: distributed; extra == "dask"',
        'Requires-Dist: zarr; extra == "dask"',
        "Description-Content-Type: text/markdown",
    ]
    return ("\n".join(lines) + "\n\n" +
            (ROOT / "docs" / "python.md").read_text())


def _tag():
    if sys.implementation.name != "cpython":
        raise RuntimeError(f"coherence_shock builds for CPython only; this "
                           f"is {sys.implementation.name}")
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    abi = f"cp{version}{getattr(sys, 'abiflags', '')}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"cp{version}-{abi}-{platform}"


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory,
                                     config_settings=None):
    folder = pathlib.Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata())
    return folder.name


def _setting(config_settings, name, variable):
    value = (config_settings or {}).get(name)
    return value if value is not None else os.environ.get(variable)


def _build_module(folder, config_settings):
    cmake = shutil.which("cmake")
    if not cmake:
        raise RuntimeError("cmake is not on PATH; install it (Debian: "
                           "apt-get install cmake g++ pkg-config "
                           "libboost-dev pybind11-dev)")
    configure = [
        cmake, "-S", str(ROOT), "-B", str(folder),
        "-DCMAKE_BUILD_TYPE=Release", "-DSHOCK_GIMP2=OFF",
        "-DSHOCK_GEGL_OP=OFF", "-DSHOCK_CLI=OFF", "-DSHOCK_TESTS=OFF",
        "-DSHOCK_PYTHON=ON", "-DSHOCK_PYTHON_REQUIRED=ON",
        f"-DPython3_EXECUTABLE={sys.executable}",
    ]
    configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
    subprocess.run(configure, check=True, stdout=sys.stderr)
    jobs = _setting(config_settings, "parallel",
                    "CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    subprocess.run([cmake, "--build", str(folder), "--target",
                    "coherence_shock_python", "--parallel", jobs],
                   check=True, stdout=sys.stderr)
    package = folder / "python" / NAME
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = package / f"_coherence_shock{suffix}"
    if not module.exists():
        found = sorted(p.name for p in package.glob("_coherence_shock*"))
        raise RuntimeError(f"the build made {found}, not {module.name}")
    return module


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
    return f"{name},sha256={digest.rstrip(b'=').decode()},{len(data)}"


def build_wheel(wheel_directory, config_settings=None,
                metadata_directory=None):
    kept = _setting(config_settings, "build-dir", "SHOCK_WHEEL_BUILD_DIR")
    with tempfile.TemporaryDirectory(prefix="coherence-shock-wheel-") as tmp:
        folder = pathlib.Path(kept).resolve() if kept else pathlib.Path(tmp)
        module = _build_module(folder, config_settings)
        tag = _tag()
        info = _dist_info()
        files = [(f"{NAME}/{s}", (ROOT / "python" / NAME / s).read_bytes())
                 for s in SOURCES]
        files.append((f"{NAME}/{module.name}", module.read_bytes()))
        files += [
            (f"{info}/METADATA", _metadata().encode()),
            (f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: "
                               f"coherence_shock_backend\nRoot-Is-Purelib: "
                               f"false\nTag: {tag}\n").encode()),
            (f"{info}/LICENSE", (ROOT / "LICENSE").read_bytes()),
        ]
        record = [_record_line(n, d) for n, d in files]
        record.append(f"{info}/RECORD,,")
        files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
        name = f"{NAME}-{_version()}-{tag}.whl"
        target = pathlib.Path(wheel_directory) / name
        partial = target.with_name(name + ".part")
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
            for path, data in files:
                entry = zipfile.ZipInfo(path, (1980, 1, 1, 0, 0, 0))
                entry.external_attr = (0o755 if path.endswith(".so")
                                       else 0o644) << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(entry, data)
        os.replace(partial, target)
    return name
