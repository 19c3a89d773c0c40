#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One build of the web page in Chromium against shock-filter's bytes:
#   web/test/run.sh SITE threads|single NATIVE_BUILD
# SITE is the built page; NATIVE_BUILD a native build folder holding
# cli/shock-filter and tools/make_sample. 'threads' serves the page with the
# cross-origin isolation headers, 'single' without them, as a plain static
# host does. Needs web/test/node_modules (npm ci) and vips.
set -euo pipefail
site=$1 build=$2 native=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d /tmp/shock-web-test.XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The inputs: the sample image and a generated one, both RGBA as the
# browser's canvas holds them (alpha 255), a damaged PNG and a text file
# named like a photo.
"$native/tools/make_sample" "$work/sample.ppm"
python3 - "$work/generated.ppm" <<'PY'
import math, random, sys
random.seed(36)
w, h = 157, 101
rows = bytearray()
for y in range(h):
    for x in range(w):
        v = 128 + 90 * math.sin(x / 5.0 + 3 * math.sin(y / 17.0))
        rows += bytes(min(255, max(0, int(v + random.gauss(0, c)))) for c in (10, 30, 60))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + bytes(rows))
PY
for name in sample generated; do
  vips bandjoin_const "$work/$name.ppm" "$work/$name.png" 255
done
head -c 1500 "$work/sample.png" >"$work/damaged.png"
echo "these are my holiday notes, not a photo" >"$work/holiday.jpg"

# shock-filter's results, as raw RGBA bytes.
"$native/cli/shock-filter" "$work/sample.png" "$work/sample-tool.png"
"$native/cli/shock-filter" --sigma 2 --rho 5 --time 3 --link-channels \
  "$work/generated.png" "$work/generated-tool.png"
for name in sample generated; do
  vips rawsave "$work/$name-tool.png" "$work/$name-tool.raw"
done

cat >"$work/cases.json" <<JSON
[
  {"name": "damaged", "file": "$work/damaged.png", "expect": "looks like a PNG file"},
  {"name": "not-an-image", "file": "$work/holiday.jpg", "expect": "is not an image"},
  {"name": "stop", "file": "$work/sample.png", "settings": {"time": 1000}, "expect": "stop"},
  {"name": "generated", "file": "$work/generated.png", "expect": "bytes",
   "settings": {"sigma": 2, "rho": 5, "time": 3, "link-channels": true},
   "raw": "$work/generated-tool.raw"},
  {"name": "sample", "file": "$work/sample.png", "expect": "bytes",
   "settings": {"sigma": 1, "rho": 4, "time": 8, "link-channels": false},
   "raw": "$work/sample-tool.raw"}
]
JSON

options=()
[ "$build" = single ] && options+=(--no-isolation)
"$root/scripts/serve-web.sh" "${options[@]}" "$site" >"$work/url" &
server=$!
# The server prints its address once it listens.
until [ -s "$work/url" ]; do
  kill -0 "$server" 2>/dev/null || { echo "web: the server did not start" >&2; exit 1; }
  sleep 0.1
done
url=$(head -n1 "$work/url")

node "$here/page-test.js" "$url" "$build" "$work/cases.json" "$work" \
  ${SHOCK_WEB_SCREENSHOT:+"$SHOCK_WEB_SCREENSHOT"}
