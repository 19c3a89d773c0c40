#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the GIMP 3 plug-in, the GEGL operation for Debian 13's GEGL (and
# their tests) in the Debian 13 root made by scripts/gimp3-chroot.sh, into
# build-gimp3/ in the repository's folder: the plug-in is
# build-gimp3/plugin/gimp3/coherence-shock, the operation
# build-gimp3/operation/coherence-shock.so. Run as root.
# It is configured for the /usr prefix, as its Debian packages install
# (scripts/test-gimp3-packages.sh). Further arguments go to cmake.
#
# GIMP3_SUITE=testing builds against Debian testing's GIMP 3.2 instead, in
# its own root, into build-gimp32/.
#
# On a Debian 13 (or other GIMP 3) machine, build natively instead:
#   apt-get install cmake g++ pkg-config libgimp-3.0-dev libgegl-dev libboost-dev
#   cmake -S . -B build-gimp3 -DSHOCK_GIMP2=OFF -DSHOCK_CLI=OFF -DSHOCK_GIMP3=ON \
#     -DSHOCK_GEGL_OP=ON
#   cmake --build build-gimp3 -j
set -euo pipefail
cd "$(dirname "$0")/.."
case "${GIMP3_SUITE:-trixie}" in
testing) build=build-gimp32 ;;
*) build=build-gimp3 ;;
esac
args=""
for a in "$@"; do args="$args $(printf '%q' "$a")"; done
scripts/gimp3-chroot.sh setup
scripts/gimp3-chroot.sh run sh -c "cd /src &&
  cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DSHOCK_GIMP2=OFF -DSHOCK_CLI=OFF -DSHOCK_GIMP3=ON -DSHOCK_TESTS=ON \
    -DSHOCK_GEGL_OP=ON $args >/dev/null &&
  nice -n 10 cmake --build $build -j\"\$(nproc)\" >&2"
