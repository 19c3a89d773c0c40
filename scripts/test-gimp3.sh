#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The GIMP 3 plug-in and the GEGL module in the real GIMP 3, headless and
# under Xvfb, in two Debian roots (made from nothing on the first run, see
# scripts/gimp3-chroot.sh). Run as root.
#
# 1. Built once in the Debian 13 root (build-gimp3/), every test runs there
#    against GIMP 3.0; the core's tests too, so the core's pinned bytes are
#    checked with Debian 13's compiler.
# 2. The same binaries and test programs run in the Debian testing root
#    against GIMP 3.2, as a user who upgrades GIMP has them: every test but
#    the core's.
# 3. A build against GIMP 3.2's own libgimp and GEGL (build-gimp32/) with
#    Debian testing's compiler: every test runs there.
# After 1 and 3, the Debian packages of that build are made, checked,
# installed into the root, used in its GIMP and removed
# (scripts/test-gimp3-packages.sh), alone in the root.
# Each root keeps, in its user's cache folder, what GIMP's own plug-ins
# offer (tests/gimp3/gimp3_session.cpp): the first GIMP session in a root
# learns it once, the others start from it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/stages.sh
source scripts/stages.sh
stage "gimp 3.0 build" scripts/build-gimp3.sh -DSHOCK_WERROR=ON
stage "gimp 3.0 suite" scripts/gimp3-chroot.sh run sh -c \
  'cd /src && ctest --test-dir build-gimp3 --output-on-failure -j"$(nproc)"'
stage "gimp 3.0 packages" scripts/gimp3-chroot.sh run-alone \
  /src/scripts/test-gimp3-packages.sh build-gimp3

export GIMP3_SUITE=testing
stage "gimp 3.2 suite, 3.0 build" scripts/gimp3-chroot.sh run sh -c \
  'cd /src && ctest --test-dir build-gimp3 --output-on-failure -j"$(nproc)" -LE core'
stage "gimp 3.2 build" scripts/build-gimp3.sh -DSHOCK_WERROR=ON
stage "gimp 3.2 suite" scripts/gimp3-chroot.sh run sh -c \
  'cd /src && ctest --test-dir build-gimp32 --output-on-failure -j"$(nproc)"'
stage "gimp 3.2 packages" scripts/gimp3-chroot.sh run-alone \
  /src/scripts/test-gimp3-packages.sh build-gimp32
