#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The core's tests for 64-bit Arm: built with Debian's cross compiler and run
# under qemu-user. On Arm the fast path has only its portable loops, so the
# pinned digests and the fast-against-plain comparisons show that they give
# the same bytes there. Builds into build-arm64/ (or the folder given).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-arm64}
# Boost is used for its headers only, which are the same on every processor:
# the host's are offered through a folder of their own, so that the rest of
# the host's /usr/include stays out of the cross build.
mkdir -p "$dir/host-boost"
boost=$(cd "$dir/host-boost" && pwd)
ln -sfn /usr/include/boost "$boost/boost"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHOCK_WERROR=ON -DSHOCK_GIMP2=OFF \
  -DSHOCK_CLI=OFF -DSHOCK_GEGL_OP=OFF -DSHOCK_GTEST_SOURCE=/usr/src/googletest \
  -DBoost_INCLUDE_DIR="$boost" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target core_tests >&2
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
