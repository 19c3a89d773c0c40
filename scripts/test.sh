#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every test: install, check the layout, build with warnings as errors, run
# the suite, build, install and remove the Debian packages; the web page in
# Chromium (scripts/test-web.sh); the core and the
# tool with clang, the core for 64-bit Arm under qemu, the library for
# Windows under wine; then the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer and under
# ThreadSanitizer; last the GIMP 3 plug-in, the GEGL operation and their
# tests in the real GIMP 3.0 and 3.2 (scripts/test-gimp3.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The two GIMP 3 roots download and unpack their packages while the host
# builds and tests; scripts/test-gimp3.sh waits for them (and makes one again,
# with its messages, should it have failed here).
roots_log=$(mktemp -d)
echo "test: the GIMP 3 roots are set up in the background, logs in $roots_log" >&2
for suite in trixie testing; do
  GIMP3_SUITE=$suite scripts/gimp3-chroot.sh setup >"$roots_log/$suite.log" 2>&1 &
done
scripts/check-format.sh

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHOCK_GIMP2=ON -DSHOCK_CLI=ON \
  -DSHOCK_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr -DSHOCK_GEGL_OP=ON
ctest --test-dir build --output-on-failure -j"$(nproc)"
scripts/test-packages.sh build
# The web page in Debian's Chromium, against this build's shock-filter.
scripts/test-web.sh build

# The core, the library and the tool built with clang (which compiles only
# the fast path's portable loops), then the core's tests on 64-bit Arm under
# qemu (scripts/test-cross.sh): the same digests on either. The cluster
# tests, which check Slurm's handling of the tool rather than its code, ran
# with the first build.
CC=clang CXX=clang++ scripts/build.sh build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSHOCK_GIMP2=OFF -DSHOCK_GEGL_OP=OFF -DSHOCK_CLI=ON -DSHOCK_WERROR=ON
ctest --test-dir build-clang --output-on-failure -j"$(nproc)" -LE cluster
scripts/test-cross.sh build-arm64

# The library as a Windows DLL, cross-built with MinGW-w64 and run under
# wine: the Linux build's bytes (scripts/test-windows.sh), and the zip.
scripts/test-windows.sh build build-windows

# The sanitizer builds leave out the GIMP plug-in (GIMP itself is not built
# with them) but keep the command-line tool, the plug-ins' host layer and the
# GEGL operation, each with the tests that run it in this process.
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSHOCK_SANITIZE=ON \
  -DSHOCK_GIMP2=OFF -DSHOCK_CLI=ON -DSHOCK_GEGL_OP=ON -DSHOCK_WERROR=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSHOCK_SANITIZE_THREAD=ON -DSHOCK_GIMP2=OFF -DSHOCK_CLI=ON -DSHOCK_GEGL_OP=ON \
  -DSHOCK_WERROR=ON
# libvips, GLib and the codecs are not built with ThreadSanitizer: calls from
# them are not checked, and what is left of their stacks is suppressed.
TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan-suppressions.txt" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -E DeathTest

# The GIMP 3 plug-in and the GEGL operation, in the real GIMP 3.0 and 3.2
# inside a Debian 13 and a Debian testing root.
scripts/test-gimp3.sh
