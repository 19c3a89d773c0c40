#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-process time and peak memory of shock-filter on PNG files of 1 x 1,
# 1 MP and 12 MP: the median of several runs each, defaults (RGB, 8-bit).
# The 12 MP file is also run with --time 0 (start, decoding and encoding
# only), the tool's cost besides the filter. CPU time is given too: on a
# shared machine it moves less than the wall-clock time.
#   bench/cli_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
tool=$build/cli/shock-filter
work=$(mktemp -d "${TMPDIR:-/tmp}/shock-cli-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Smooth noise, so that the files compress like photographs rather than
# like random bytes.
make_png() { # name width height
  convert -size "$(($2 / 8))x$(($3 / 8))" xc: +noise Random -resize "$2x$3!" \
    -blur 0x2 -depth 8 "$work/$1.png"
}
make_png one 8 8
convert -size 1x1 xc:'#336699' -depth 8 "$work/one.png"
make_png 1mp 1155 866
make_png 12mp 4000 3000

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

measure() { # label input [options...]
  local label=$1 input=$2
  shift 2
  local times=() cpus=() mems=()
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$tool" --quiet "$@" \
      "$work/$input.png" "$work/out.png"
    read -r t u s m <"$work/t"
    times+=("$t")
    cpus+=("$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')")
    mems+=("$m")
  done
  printf '| %s | %s s | %s s | %s MB |\n' "$label" \
    "$(printf '%s\n' "${times[@]}" | median)" \
    "$(printf '%s\n' "${cpus[@]}" | median)" \
    "$(($(printf '%s\n' "${mems[@]}" | median) / 1024))"
}

echo "| run (median of $runs) | time | CPU (user + system) | peak memory |"
echo "|---|---|---|---|"
measure "1 x 1 PNG" one
measure "1 MP PNG (1155 x 866)" 1mp
measure "12 MP PNG (4000 x 3000)" 12mp
measure "12 MP PNG, --time 0 (start + decode + encode)" 12mp --time 0
