#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times how long a changed setting of Filters > Enhance > Shock filter takes
# to show on GIMP 3's canvas, at 1, 12 and 24 MP, at 100 % and zoomed to fit
# the window, in the real GIMP 3 under Xvfb (in the Debian 13 root made by
# scripts/gimp3-chroot.sh; needs build-gimp3/ from scripts/build-gimp3.sh).
# GIMP3_SUITE=testing runs GIMP 3.2 in the Debian testing root instead,
# with the same operation, built in the Debian 13 root as users get it.
# Run as root. Prints GIMP's version, then one line per change:
#   1155x866 100% sigma 1.5: first change 0.210 s, last change 0.251 s (load 1.20)
# "first change" is when the canvas (the window's whole view of the layer;
# the dialog is moved below the window) first changed after the new value
# was entered, "last change" when it last changed: it then stayed unchanged
# for SHOCK_TIMING_QUIET seconds (30 unless set: GIMP draws nothing while a
# run of the filter lasts, up to 18 s at 24 MP under a load of 5; a change
# still coming after that is missed). The load is the one-minute
# load average when the change was timed. SIZES="6000x4000" times only the
# sizes given (WxH). With SHOCK_TIMING_SHOTS=DIR (a folder inside the root)
# it also leaves a screenshot of each state in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
GIMP3_SUITE=trixie scripts/gimp3-chroot.sh run sh -c \
  'cd /src && cmake --build build-gimp3 --target coherence-shock-gegl canvas_wait' >&2
scripts/gimp3-chroot.sh run env LOG="${SHOCK_TIMING_LOG:-}" SIZES="${SIZES:-}" \
  QUIET="${SHOCK_TIMING_QUIET:-30}" SHOTS="${SHOCK_TIMING_SHOTS:-}" sh -c '
  set -e
  cd /src
  gimp-3 --version
  T=$(mktemp -d /tmp/shock-timing.XXXXXX)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$T/display" 2>/dev/null &
  xvfb=$!
  gimp=""
  # A step that fails stops the run: stop what it started, by process id.
  # (set -e holds in the trap too: a kill of what has already ended must not
  # turn the run into a failure.)
  trap "[ -z \"\$gimp\" ] || kill \$gimp 2>/dev/null || true; kill \$xvfb 2>/dev/null || true" EXIT
  sleep 2
  export DISPLAY=":$(cat "$T/display")"
  export GEGL_PATH="/src/build-gimp3/operation:$(pkg-config --variable=pluginsdir gegl-0.4)"
  shot() { [ -z "$SHOTS" ] || import -window root "$SHOTS/$1.png"; }
  window() { # the first visible window whose name matches, waiting for it
    for i in $(seq 600); do
      w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
      [ -n "$w" ] && { echo "$w"; return 0; }
      sleep 0.2
    done
    return 1
  }
  focus() { # focuses the window, found anew: GIMP 3.2 may remake it
    xdotool windowfocus --sync "$(window "$1")"
  }
  for size in ${SIZES:-1155x866 4000x3000 6000x4000}; do
    rm -rf "$T/profile" "$T/ready" "$T/done"
    mkdir -p "$T/profile"
    echo "(show-welcome-dialog no)" >"$T/profile/gimprc"
    convert -size "$size" plasma:fractal -blur 0x1 "$T/in.png"
    cat >"$T/open.py" <<PY
import os, time
from gi.repository import Gimp, Gio
img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path("$T/in.png"))
Gimp.Display.new(img)
Gimp.displays_flush()
open("$T/ready", "w").close()
while not os.path.exists("$T/done"):
    time.sleep(0.2)
PY
    HOME=$T GIMP3_DIRECTORY=$T/profile gimp-3 -n -f --no-splash \
      --batch-interpreter=python-fu-eval -b "exec(open(\"$T/open.py\").read())" \
      --quit >"${LOG:-$T/gimp.log}" 2>&1 &
    gimp=$!
    while [ ! -e "$T/ready" ]; do sleep 0.5; done
    image=$(window "GIMP\$")
    xdotool windowsize --sync "$image" 1280 800
    sleep 5
    for zoom in 100% fit; do
      keys=1; [ $zoom = fit ] && keys=shift+ctrl+j
      focus "GIMP\$"
      xdotool key "$keys"
      sleep 15
      # Filters > Enhance > Shock filter (the last entry), then sigma. The
      # dialog is opened at each zoom: GIMP 3.2 commits the filter when a
      # key reaches the canvas while it is open.
      focus "GIMP\$"
      xdotool key --delay 300 alt+r h Up Return
      # Below the image window, clear of the canvas, which is watched whole.
      xdotool windowmove --sync "$(window "^Shock filter [(]")" 0 800
      sleep 10
      focus "^Shock filter [(]"
      xdotool key --delay 150 Tab Tab
      for sigma in 1.5 2 2.5; do
        [ $sigma = 1.5 ] || xdotool key shift+Tab
        xdotool key ctrl+a $(echo $sigma | sed "s/\./ period /; s/\([0-9]\)/ \1/g")
        # The whole canvas: the visible part at 100 %, the whole layer at fit.
        printf "%s %s sigma %s: " $size $zoom $sigma
        r=$(build-gimp3/bench/canvas_wait 216 82 800 660 "$QUIET" 90 "xdotool key Tab") || true
        echo "$r (load $(cut -d" " -f1 /proc/loadavg))"
        shot "$size-$zoom-$sigma"
      done
      # Cancel: the next zoom starts from the unfiltered layer.
      focus "^Shock filter [(]"
      xdotool key Escape
      sleep 5
    done
    touch "$T/done"
    wait $gimp || true
  done
  kill $xvfb; wait $xvfb 2>/dev/null || true
  rm -rf "$T"'
