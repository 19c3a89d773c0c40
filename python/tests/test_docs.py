# SPDX-License-Identifier: GPL-3.0-or-later
"""docs/python.md runs as written: its sh and python blocks, in order, as
one shell script in a copy of the repository, offline. The quick start runs
with Debian's python3 first on PATH, and again with another CPython 3.11
(with Debian's numpy lent to it) where there is one; the rest runs in the
quick start's venv of Debian's Python. `apt-get install` lines are checked
rather than run: the packages they name must be installed. A block whose
info string says `no-test` is left out."""

import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys

import pytest

from test_wheel import lend_numpy, other_pythons

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "python.md"
QUICK_START = "Quick start"


def blocks(text):
    """(section, language, code) of each fenced block, in order."""
    section, found = "", []
    for match in re.finditer(r"^(## [^\n]*)$|^```(\w+)([^\n]*)\n(.*?)^```$",
                             text, re.M | re.S):
        if match[1]:
            section = match[1][3:]
        elif "no-test" not in match[3]:
            found.append((section, match[2], match[4]))
    return found


def script(quick_start_only):
    lines = []
    for section, language, code in blocks(DOC.read_text()):
        if quick_start_only and not section.startswith(QUICK_START):
            continue
        if language == "sh":
            for line in code.splitlines():
                apt = re.match(r"\s*(?:sudo )?apt-get install (.*)", line)
                if apt:
                    names = [w for w in shlex.split(apt[1])
                             if not w.startswith("-")]
                    line = ("dpkg-query -W " + " ".join(names) +
                            " >/dev/null  # " + line.strip())
                lines.append(line)
        elif language == "python":
            lines += ["python3 - <<'SNIPPET'", code.rstrip("\n"), "SNIPPET"]
    return "\n".join(lines) + "\n"


def copy_of_the_repository(target):
    shutil.copytree(ROOT, target, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "build-*", "__pycache__", "venv", "dist"))


def run_doc(tmp_path, python, quick_start_only, pythonpath=None):
    src = tmp_path / "src"
    copy_of_the_repository(src)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").symlink_to(python)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PATH=f"{bin_dir}{os.pathsep}{env['PATH']}", PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    if pythonpath:
        env["PYTHONPATH"] = str(pythonpath)
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        env.setdefault("CCACHE_BASEDIR", str(tmp_path))
    text = script(quick_start_only)
    (tmp_path / "doc.sh").write_text(text)
    # Its own session, so that the background processes a block starts
    # (the cluster's) are stopped with it should a later block fail.
    process = subprocess.Popen(["bash", "-euo", "pipefail", "-x",
                                str(tmp_path / "doc.sh")], cwd=src, env=env,
                               start_new_session=True)
    try:
        code = process.wait(timeout=1500)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert code == 0, f"docs/python.md failed; the script is {tmp_path}/doc.sh"


def test_every_block_with_debians_python(tmp_path):
    run_doc(tmp_path, "/usr/bin/python3", quick_start_only=False)


OTHER = other_pythons().get(sys.version_info[:2])


@pytest.mark.skipif(OTHER is None, reason=(
    f"no CPython {sys.version_info[0]}.{sys.version_info[1]} other than "
    f"Debian's found (pyenv's or SHOCK_TEST_PYTHONS)"))
def test_the_quick_start_with_another_python_first_on_path(tmp_path):
    run_doc(tmp_path, OTHER, quick_start_only=True,
            pythonpath=lend_numpy(tmp_path / "numpy"))
