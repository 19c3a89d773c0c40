#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The quick checks, without root and without GIMP: the core's and the
# tool's tests in a build of their own (build-quick/, or the folder given).
# They need the build packages that scripts/install-deps.sh installs; the
# full run, with GIMP, the packages and the sanitizers, is scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-quick}
scripts/check-format.sh
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHOCK_GIMP2=OFF \
  -DSHOCK_GEGL_OP=OFF -DSHOCK_CLI=ON -DSHOCK_WERROR=ON
# The valgrind run of the fast path and the install test take minutes.
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" \
  -E '^(fast_path_valgrind|installed_library)$'
