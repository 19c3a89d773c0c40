#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The web page: built with Debian's emscripten, served on 127.0.0.1, and
# driven in Debian's Chromium, headless, with puppeteer-core (pinned in
# web/test/package-lock.json; no browser is downloaded). Each build of the
# page (threaded with the isolation headers, single-thread without) must
# give shock-filter's bytes, stop when asked, and name what is wrong with a
# damaged file and a non-image. Uses the native build folder $1 (default
# build/) for shock-filter, or makes one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh emscripten chromium
# Debian's npm, unless node came with its own.
command -v npm >/dev/null || scripts/install-deps.sh npm

native=${1:-build}
if [ ! -x "$native/cli/shock-filter" ] || [ ! -x "$native/tools/make_sample" ]; then
  native=build-web-native
  scripts/build.sh "$native" -DCMAKE_BUILD_TYPE=Release -DSHOCK_GIMP2=OFF \
    -DSHOCK_GEGL_OP=OFF -DSHOCK_CLI=ON -DSHOCK_PYTHON=OFF -DSHOCK_TESTS=OFF
fi
native=$(cd "$native" && pwd)

emcmake cmake -S . -B build-web -DSHOCK_WEB=ON -DSHOCK_WERROR=ON \
  -DSHOCK_WEB_NATIVE="$native" >/dev/null
cmake --build build-web -j"$(nproc)" >&2

(cd web/test && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
ctest --test-dir build-web --output-on-failure -L web
