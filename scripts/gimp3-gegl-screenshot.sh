#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes docs/gegl-filter-gimp3.png: the sample image in the real GIMP 3 under
# Xvfb with "Shock filter" on its layer as a non-destructive filter, its
# editing dialog open. Needs build-gimp3/ from scripts/build-gimp3.sh.
# Run as root. Without a window manager GIMP's window sits at 0,0, so the
# clicks below are at fixed places of a 1280x800 window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/gimp3-chroot.sh run sh -c '
  set -e
  cd /src
  cmake --build build-gimp3 --target coherence-shock-gegl make_sample >&2
  T=$(mktemp -d /tmp/shock-shot.XXXXXX)
  mkdir -p "$T/profile"
  echo "(show-welcome-dialog no)" >"$T/profile/gimprc"
  export HOME="$T" GIMP3_DIRECTORY="$T/profile"
  export GEGL_PATH="/src/build-gimp3/operation:$(pkg-config --variable=pluginsdir gegl-0.4)"
  build-gimp3/tools/make_sample "$T/sample.ppm"
  cat >"$T/make.py" <<PY
from gi.repository import Gimp, Gio
img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path("$T/sample.ppm"))
drw = img.get_layers()[0]
drw.append_filter(Gimp.DrawableFilter.new(drw, "coherence-shock:shock-filter", "Shock filter"))
Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path("$T/sample.xcf"), None)
PY
  timeout -k 5 300 gimp-console-3.0 -i -n --batch-interpreter=python-fu-eval \
    -b "exec(open(\"$T/make.py\").read())" --quit >"$T/console.log" 2>&1
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$T/display" 2>/dev/null &
  xvfb=$!
  sleep 2
  export DISPLAY=":$(cat "$T/display")"
  gimp-3.0 -n "$T/sample.xcf" >"$T/gimp.log" 2>&1 &
  gimp=$!
  sleep 35
  xdotool windowsize "$(xdotool search --onlyvisible --name GIMP | head -1)" 1280 800
  sleep 3
  xdotool mousemove 1127 629 click 1   # the layer'"'"'s fx: its filters
  sleep 3
  xdotool mousemove 1083 530 click 1   # "Shock filter"
  sleep 1
  xdotool mousemove 1053 584 click 1   # edit
  sleep 2
  xdotool mousemove 300 720
  sleep 30
  import -window root "$T/shot.png"
  kill $gimp; wait $gimp 2>/dev/null || true
  kill $xvfb; wait $xvfb 2>/dev/null || true
  cp "$T/shot.png" docs/gegl-filter-gimp3.png
  rm -rf "$T"'
echo "docs/gegl-filter-gimp3.png"
