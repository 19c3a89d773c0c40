#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Krita plug-in in the real Krita, headless (kritarunner, offscreen),
# from a build folder's staged plug-in: its layers equal shock-filter's on
# the same files (8-bit RGB, RGBA and grey, 16-bit, 16- and 32-bit float,
# link channels, a selection), a float layer's bad sample refused, Cancel
# and bad settings through the dialog.
# One Krita start for all cases. Krita gets a private home; the test stops
# only the process it started.
# Arguments: the staged pykrita folder, shock-filter, the tests' folder.
set -euo pipefail
pykrita=$1
tool=$2
tests=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A flow-like picture with 16-bit detail, and its 8-bit, grey, alpha and
# float variants.
convert -size 97x71 -seed 35 plasma:fractal -blur 0x1.2 -depth 16 \
  "PNG48:$work/rgb16.png"
convert "$work/rgb16.png" -depth 8 "PNG24:$work/rgb.png"
convert "$work/rgb.png" -colorspace Gray -depth 8 -define png:color-type=0 \
  "PNG:$work/grey.png"
convert "$work/rgb16.png" -depth 32 -define quantum:format=floating-point \
  "$work/rgbf.tif"
convert "$work/rgb16.png" "$work/rgbh.exr"
convert "$work/rgb.png" \( -size 71x97 gradient:white-gray20 -rotate 90 \) \
  -alpha off -compose CopyOpacity -composite "PNG32:$work/rgba.png"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config \
  XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache \
  XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export PYTHONPATH=$pykrita:$tests/krita
timeout 900 kritarunner -s krita_check -- "$tool" "$work" "${@:4}" \
  >"$work/krita.log" 2>&1 </dev/null &
pid=$!
status=0
wait "$pid" || status=$?
grep -E '^krita-check:|Traceback|Error' "$work/krita.log" || true
if [ "$status" -ne 0 ] || ! grep -q '^krita-check: PASSED' "$work/krita.log"; then
  echo "test-krita: FAILED (kritarunner exit $status); its log follows" >&2
  cat "$work/krita.log" >&2
  exit 1
fi
