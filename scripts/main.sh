#!/usr/bin/env bash
# The main job: install, build, and filter the sample image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release

out=${SHOCK_OUTPUT_DIR:-$(mktemp -d /tmp/coherence-shock.XXXXXX)}
mkdir -p "$out"
build/tools/make_sample "$out/sample.ppm"
build/tools/shock_pnm "$out/sample.ppm" "$out/sample-shocked.ppm" >/dev/null
echo "$out/sample-shocked.ppm"
