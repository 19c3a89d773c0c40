#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job: install, build, install the plug-in into a private GIMP
# profile, and filter the sample image through the real GIMP, headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DSHOCK_GIMP2=ON -DSHOCK_CLI=ON
. scripts/gimp-profile.sh

out=${SHOCK_OUTPUT_DIR:-$(mktemp -d /tmp/coherence-shock.XXXXXX)}
mkdir -p "$out"
in="$out/sample.ppm"
result="$out/sample-shocked.png"
build/tools/make_sample "$in"
rm -f "$result"

make_gimp_profile build/plugin/coherence-shock
trap 'rm -rf "$GIMP2_DIRECTORY"' EXIT

script="(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$in\" \"$in\")))
               (drw (car (gimp-image-get-active-drawable img))))
          (plug-in-coherence-shock RUN-NONINTERACTIVE img drw)
          (file-png-save-defaults RUN-NONINTERACTIVE img drw \"$result\" \"$result\")
          (gimp-image-delete img))"

log="$out/gimp.log"
timeout 600 gimp-console-2.10 -i -d -f \
  --batch-interpreter=plug-in-script-fu-eval -b "$script" -b '(gimp-quit 0)' \
  >"$log" 2>&1 </dev/null || true

# gimp-console exits 0 even when a batch command fails: judge by the log and
# the file.
if grep -qE 'execution error|Plug-in crashed|returned no return values' "$log" ||
  [ ! -s "$result" ]; then
  echo "main: filtering through GIMP failed; its log follows" >&2
  cat "$log" >&2
  exit 1
fi
echo "$result"
