#!/usr/bin/env bash
# The GIMP 3 plug-in: builds it in the Debian 13 root (made from nothing on
# the first run, see scripts/gimp3-chroot.sh) and runs its tests there, in
# the real GIMP 3, headless and under Xvfb. The core's tests run there too,
# so the core's pinned bytes are checked with Debian 13's compiler. Run as
# root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-gimp3.sh -DSHOCK_WERROR=ON
scripts/gimp3-chroot.sh run sh -c \
  'cd /src && ctest --test-dir build-gimp3 --output-on-failure -j"$(nproc)"'
