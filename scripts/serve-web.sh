#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Serves the built web page on 127.0.0.1 with the cross-origin isolation
# headers, on a free port, and prints its address first. Runs until stopped
# (Ctrl-C, or kill by its process id).
#   scripts/serve-web.sh [--no-isolation] [--port N] [FOLDER]
# FOLDER defaults to build-web/web/site, which
#   emcmake cmake -B build-web -DSHOCK_WEB=ON && cmake --build build-web
# makes. --no-isolation serves it as a static host without the headers does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
options=()
folder=$root/build-web/web/site
while [ $# -gt 0 ]; do
  case $1 in
    --no-isolation) options+=(--no-isolation) ;;
    --port) options+=(--port "$2"); shift ;;
    --port=*) options+=(--port "${1#--port=}") ;;
    -*) echo "serve-web: unknown option $1 (allowed: --no-isolation, --port N)" >&2; exit 2 ;;
    *) folder=$1 ;;
  esac
  shift
done
if [ ! -f "$folder/index.html" ]; then
  echo "serve-web: $folder holds no built page (index.html); build it with" >&2
  echo "  emcmake cmake -B build-web -DSHOCK_WEB=ON && cmake --build build-web" >&2
  exit 1
fi
exec python3 -u "$root/web/serve.py" "${options[@]}" "$folder"
