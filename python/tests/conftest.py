# SPDX-License-Identifier: GPL-3.0-or-later
"""What the tests share: the sample image, the shock-filter tool and
netpbm files in and out."""

import os
import shutil
import subprocess

import numpy as np
import pytest


def read_pnm(path):
    """A binary PGM or PPM as an array of rows, columns and channels."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], *map(int, fields[1:])
    channels = 3 if magic == b"P6" else 1
    dtype = np.uint8 if maxval < 256 else np.dtype(">u2")
    samples = np.frombuffer(data, dtype, height * width * channels, pos + 1)
    return samples.reshape(height, width, channels).astype(
        np.uint8 if maxval < 256 else np.uint16)


def write_pnm(path, image):
    height, width, channels = image.shape
    maxval = 255 if image.dtype == np.uint8 else 65535
    with open(path, "wb") as f:
        f.write(b"P%d\n%d %d\n%d\n" % (6 if channels == 3 else 5, width,
                                         height, maxval))
        f.write(image.astype(">u2" if maxval > 255 else np.uint8).tobytes())


def write_pfm(path, image):
    """Colour float samples as a PFM, little-endian, rows in the order
    libvips reads them (which is top to bottom)."""
    height, width, _ = image.shape
    with open(path, "wb") as f:
        f.write(b"PF\n%d %d\n-1.0\n" % (width, height))
        f.write(image.astype("<f4").tobytes())


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("SHOCK_FILTER_TOOL") or shutil.which("shock-filter")
    if not path:
        pytest.skip("no shock-filter tool (built without SHOCK_CLI)")
    return path


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """The project's sample image, 400 x 300 RGB, as uint8."""
    path = tmp_path_factory.mktemp("sample") / "sample.ppm"
    subprocess.run([os.environ["SHOCK_MAKE_SAMPLE"], str(path)], check=True)
    return read_pnm(path)


def run_tool(tool, *args):
    subprocess.run([tool, "--quiet", *map(str, args)], check=True)
