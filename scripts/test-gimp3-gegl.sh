#!/usr/bin/env bash
# The GEGL operation in the real GIMP 3: builds it against Debian 13's GEGL
# inside the GIMP 3 chroot (made from nothing when missing) into
# build-gimp3-gegl/, and runs its GIMP 3 tests there. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/gimp3-chroot.sh setup
scripts/gimp3-chroot.sh run sh -c '
  set -e
  cd /src
  cmake -S . -B build-gimp3-gegl -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSHOCK_GIMP2=OFF -DSHOCK_CLI=OFF -DSHOCK_GEGL_OP=ON >/dev/null
  cmake --build build-gimp3-gegl -j"$(nproc)" \
    --target coherence-shock-gegl gimp3_gegl_tests >&2
  ctest --test-dir build-gimp3-gegl --output-on-failure -R "^gimp3_gegl"'
