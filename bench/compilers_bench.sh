#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The library built by GCC, by clang and by MinGW (run under wine), in turn
# on one image: tools/shock_pnm of each build filters it on one thread and
# gives the median of its runs and the digest, which must agree.
#   bench/compilers_bench.sh GCC_BUILD CLANG_BUILD WINDOWS_BUILD IMAGE.ppm [ROUNDS]
set -euo pipefail
gcc_build=$1 clang_build=$2 windows_build=$3 image=$4 rounds=${5:-2}
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$windows_build/libcoherence-shock-1.dll" "$windows_build/tools/shock_pnm.exe" "$work/"
for round in $(seq "$rounds"); do
  for build in gcc clang mingw; do
    case $build in
    gcc) line=$("$gcc_build/tools/shock_pnm" --threads 1 --repeat 3 "$image" "$work/out.ppm") ;;
    clang) line=$("$clang_build/tools/shock_pnm" --threads 1 --repeat 3 "$image" "$work/out.ppm") ;;
    mingw) line=$(wine "$work/shock_pnm.exe" --threads 1 --repeat 3 "$image" "$work/out.ppm" | tr -d '\r') ;;
    esac
    echo "round $round $build: $(echo "$line" | cut -c1-16,65- | tr '\n' ' ')load $(cut -d' ' -f1 /proc/loadavg)"
  done
done
