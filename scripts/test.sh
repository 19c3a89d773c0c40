#!/usr/bin/env bash
# Every test: install, build, run the suite, then again under
# AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer,
# and last the GEGL operation in the real GIMP 3 inside its chroot.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHOCK_GIMP2=ON -DSHOCK_CLI=ON \
  -DSHOCK_GEGL_OP=ON
ctest --test-dir build --output-on-failure -j"$(nproc)"

scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSHOCK_SANITIZE=ON \
  -DSHOCK_GIMP2=OFF -DSHOCK_CLI=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSHOCK_SANITIZE_THREAD=ON -DSHOCK_GIMP2=OFF -DSHOCK_CLI=OFF
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -E DeathTest

scripts/test-gimp3-gegl.sh
