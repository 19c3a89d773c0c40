#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that building, running and testing need, and
# any further ones named as arguments (a test stage's own, such as
# scripts/test-web.sh's emscripten and chromium).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git procps time clang-format file
  libboost-dev libgtest-dev libglib2.0-dev
  gimp libgimp2.0-dev libgegl-dev libbabl-dev libpng-dev libvips-dev libopenexr-dev
  libjpeg-dev libtiff-dev parallel
  gegl xvfb xdotool x11-utils libx11-dev imagemagick valgrind lintian
  clang g++-aarch64-linux-gnu qemu-user googletest debootstrap
  python3-dev python3-numpy pybind11-dev python3-pybind11 python3-pytest
  python3-dask python3-distributed python3-zarr python3-tifffile libvips-tools
  python3-pip python3-venv ccache
  slurm-wlm munge iproute2
  krita python3-pyqt5
  mingw-w64 wine
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
