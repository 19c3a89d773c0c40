#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job through GIMP 3: builds the GIMP 3 plug-in in the Debian 13
# root (scripts/gimp3-chroot.sh makes it on the first run), installs it into
# a private GIMP 3 profile, filters the sample image with gimp-console-3.0,
# headless, and prints the output's path (under build-gimp3/main/). Run as
# root on Debian 12; on a GIMP 3 machine, see the README's native build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-gimp3.sh
rm -rf build-gimp3/main
mkdir -p build-gimp3/main

# Inside the root the repository is /src.
scripts/gimp3-chroot.sh run sh -c '
  set -e
  out=/src/build-gimp3/main
  profile=$(mktemp -d /tmp/coherence-shock-gimp3.XXXXXX)
  trap "rm -rf \"$profile\"" EXIT
  mkdir -p "$profile/plug-ins/coherence-shock"
  cp /src/build-gimp3/plugin/gimp3/coherence-shock "$profile/plug-ins/coherence-shock/"
  echo "(show-welcome-dialog no)" > "$profile/gimprc"
  /src/build-gimp3/tools/make_sample "$out/sample.ppm"
  GIMP3_DIRECTORY=$profile timeout 600 gimp-console-3.0 -i -n -f \
    --batch-interpreter=plug-in-script-fu-eval -b "
    (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$out/sample.ppm\")))
           (drw (vector-ref (car (gimp-image-get-selected-drawables img)) 0)))
      (plug-in-coherence-shock #:run-mode RUN-NONINTERACTIVE #:image img
                               #:drawables (vector drw))
      (gimp-file-save RUN-NONINTERACTIVE img \"$out/sample-shocked.png\" -1)
      (gimp-image-delete img))" --quit >"$out/gimp.log" 2>&1 </dev/null' || {
  # GIMP 3 exits 70 when a batch command fails.
  echo "main-gimp3: filtering through GIMP 3 failed; its log follows" >&2
  cat build-gimp3/main/gimp.log >&2
  exit 1
}
echo "$PWD/build-gimp3/main/sample-shocked.png"
