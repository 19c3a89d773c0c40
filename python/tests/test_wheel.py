# SPDX-License-Identifier: GPL-3.0-or-later
"""`pip wheel .` with CPythons other than Debian's, offline: each wheel
installs into a fresh virtual environment and gives the bytes of the tool
and of this build's module. Where the version is Debian's (3.11), Debian's
numpy is made visible to it; other versions, for which no numpy can be
installed offline, filter the 8-bit image through the compiled module's
buffer entry alone."""

import glob
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import coherence_shock as cs
from conftest import read_pnm, run_tool, write_pnm

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEBIAN = pathlib.Path("/usr/bin/python3")


def version_of(python):
    out = subprocess.run(
        [python, "-c", "import sys, platform; print(platform."
         "python_implementation(), *sys.version_info[:2])"],
        capture_output=True, text=True)
    if out.returncode != 0:
        return None
    name, major, minor = out.stdout.split()
    return (int(major), int(minor)) if name == "CPython" else None


def other_pythons():
    """CPythons 3.8 and later that are not Debian's: SHOCK_TEST_PYTHONS
    (separated by ':') or pyenv's."""
    given = os.environ.get("SHOCK_TEST_PYTHONS")
    if given:
        found = given.split(os.pathsep)
    else:
        root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
        found = glob.glob(os.path.join(root, "versions", "3.*", "bin",
                                       "python3"))
    debian = DEBIAN.resolve() if DEBIAN.exists() else None
    pythons = {}
    for python in found:
        if pathlib.Path(python).resolve() == debian:
            continue
        version = version_of(python)
        if version and version >= (3, 8):
            pythons[version] = python
    return pythons


def chosen():
    """Debian's version (numpy can be lent to it) and the newest."""
    pythons = other_pythons()
    if not pythons:
        return []
    ours = sys.version_info[:2]
    picked = {max(pythons)}
    if ours in pythons:
        picked.add(ours)
    return [(v, pythons[v]) for v in sorted(picked)]


CHOSEN = chosen()


def lend_numpy(folder):
    """A folder with Debian's numpy alone, for PYTHONPATH."""
    folder.mkdir()
    import numpy
    source = pathlib.Path(numpy.__file__).parent
    for entry in [source, *source.parent.glob("numpy-*-info")]:
        (folder / entry.name).symlink_to(entry)
    return folder


@pytest.mark.skipif(not CHOSEN, reason=(
    "no CPython other than Debian's found (looked for SHOCK_TEST_PYTHONS "
    "and pyenv's ~/.pyenv/versions/3.*): install one with pyenv to run it"))
@pytest.mark.parametrize("version,python", CHOSEN,
                         ids=[f"{v[0]}.{v[1]}" for v, _ in CHOSEN])
def test_a_wheel_of_another_python_gives_the_same_bytes(
        version, python, sample, tmp_path):
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    if shutil.which("ccache") and "CMAKE_CXX_COMPILER_LAUNCHER" not in env:
        env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache",
                   CCACHE_BASEDIR=str(ROOT))
    # Offline (no index at all) and with pip's own isolated build.
    subprocess.run([python, "-m", "pip", "wheel", "--no-deps", "--wheel-dir",
                    str(tmp_path / "dist"), str(ROOT)], check=True, env=env,
                   cwd=tmp_path, stdout=sys.stderr)
    [wheel] = (tmp_path / "dist").glob("coherence_shock-*.whl")
    tag = f"cp{version[0]}{version[1]}"
    assert f"-{tag}-{tag}" in wheel.name, wheel.name
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True, env=env)
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install",
                    "--no-deps", str(wheel)], check=True, env=env,
                   stdout=sys.stderr)
    # Debian's numpy, where the ABI is the same.
    if version == sys.version_info[:2]:
        env["PYTHONPATH"] = str(lend_numpy(tmp_path / "numpy"))
    deep = (sample.astype(np.uint16) * 257 + np.arange(
        sample.size, dtype=np.uint16).reshape(sample.shape) % 200)
    inputs = []
    for name, image in (("8.ppm", sample), ("16.ppm", deep)):
        write_pnm(tmp_path / name, image)
        inputs.append(tmp_path / name)
    (tmp_path / "out").mkdir()
    result = subprocess.run(
        [str(venv / "bin" / "python"), "-I" if "PYTHONPATH" not in env
         else "-s", str(ROOT / "python" / "tests" / "check_wheel.py"),
         str(tmp_path / "out"), *map(str, inputs)],
        check=True, env=env, cwd=tmp_path, capture_output=True, text=True)
    print(result.stdout)
    # Without numpy, the 8-bit image through the compiled module alone.
    if "PYTHONPATH" not in env:
        assert "no numpy: filtered 1 files" in result.stdout
        inputs = inputs[:1]
    else:
        assert "with numpy" in result.stdout
    tool = os.environ.get("SHOCK_FILTER_TOOL") or shutil.which("shock-filter")
    for path in inputs:
        ours = read_pnm(tmp_path / "out" / path.name)
        np.testing.assert_array_equal(
            ours, cs.shock_filter(read_pnm(path), threads=2))
        if tool:
            run_tool(tool, path, tmp_path / ("tool-" + path.name))
            np.testing.assert_array_equal(
                ours, read_pnm(tmp_path / ("tool-" + path.name)))
