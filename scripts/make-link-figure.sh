#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Remakes docs/link-channels.png: a blurred picture of strong colours (left),
# shock-filter at the defaults (middle) and with --link-channels (right),
# each shown at twice its size. Needs a build with the tool (build/ or the
# folder given) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build}/cli/shock-filter
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 240x160 xc:'#ff0000' \
  -fill '#00ffff' -draw "circle 90,80 90,25" \
  -fill '#0000ff' -draw "polygon 150,0 240,0 240,160 200,160" \
  -fill '#ff8000' -draw "circle 205,60 205,40" \
  -fill '#8000ff' -draw "rectangle 0,125 120,160" \
  -stroke '#ffff00' -strokewidth 2 -draw "line 10,10 230,150" \
  -blur 0x2.5 "$work/in.png"
"$tool" --quiet "$work/in.png" "$work/default.png"
"$tool" --quiet --link-channels "$work/in.png" "$work/linked.png"
convert "$work/in.png" "$work/default.png" "$work/linked.png" \
  -filter point -resize 200% -bordercolor white -border 4 +append \
  docs/link-channels.png
echo docs/link-channels.png
