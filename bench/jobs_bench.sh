#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tool end to end: a folder of distinct 12 MP JPEGs (4000 x 3000, made
# here) through shock-filter --output-dir at the default --jobs and at
# --jobs 2, each file through its own process (nothing overlapped), and the
# filter alone on a 12 MP RGB image on all the cores (shock_bench). The runs
# take turns, round after round, so that a shared machine's load falls on
# each alike; printed: the wall time per image of each (the median over the
# rounds), the ratio to the filter alone, the processor time per image, and
# the load average at the start and the end.
#   bench/jobs_bench.sh [BUILD_DIR] [ROUNDS] [FILES]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
files=${3:-8}
tool=$build/cli/shock-filter
bench=$build/bench/shock_bench
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/shock-jobs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/in" "$work/out"
for i in $(seq "$files"); do
  convert -seed "$i" -size 4000x3000 plasma:fractal -quality 90 \
    "$work/in/$i.jpg"
done

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Appends "wall cpu" of the command, in seconds, to the file named first.
timed() {
  local into=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$work/t" "$@"
  awk '{print $1, $2 + $3}' "$work/t" >>"$into"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$rounds"); do
  timed "$work/default" "$tool" --quiet --output-dir "$work/out" \
    "$work"/in/*.jpg
  timed "$work/jobs2" "$tool" --quiet --jobs 2 --output-dir "$work/out" \
    "$work"/in/*.jpg
  # shellcheck disable=SC2016 # expanded by the inner shell
  timed "$work/single" bash -c 'for f in "$2"/in/*.jpg; do
    "$1" --quiet "$f" "$2/out/${f##*/}"; done' _ "$tool" "$work"
  # The filter call's own time (the median of three in one process).
  "$bench" --no-plain --megapixels 12 --threads "$cores" --repeat 3 |
    awk '$1 == "4000" {print $5, $6}' >>"$work/filter"
  echo "round: $(tail -qn1 "$work/default" "$work/jobs2" "$work/single" \
    "$work/filter" | paste -sd' ' -) ($(cut -d' ' -f1 /proc/loadavg))" >&2
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

filter=$(cut -d' ' -f1 "$work/filter" | median)
echo "$files images of 4000 x 3000 (JPEG), $rounds rounds in turn, $cores cores"
echo "load average (1, 5, 15 min): $load_start at the start, $load_end at the end"
echo
echo "| run | wall s per image (median) | each round | / filter alone (each round) | processor s per image |"
echo "|---|---|---|---|---|"
# The ratio is taken within each round, against that round's filter alone,
# so that a change of the machine's load between rounds cancels out; the
# median of the rounds' ratios comes first.
row() { # label file
  local wall cpu all ratios
  wall=$(awk -v n="$files" '{print $1 / n}' "$2" | median)
  cpu=$(awk -v n="$files" '{print $2 / n}' "$2" | median)
  all=$(awk -v n="$files" '{printf "%s%.2f", (NR > 1 ? ", " : ""), $1 / n}' "$2")
  ratios=$(paste -d' ' "$2" "$work/filter" |
    awk -v n="$files" '{printf "%s%.2f", (NR > 1 ? ", " : ""), $1 / n / $3}')
  printf '| %s | %.2f | %s | %.2f (%s) | %.2f |\n' "$1" "$wall" "$all" \
    "$(tr -d ' ' <<<"$ratios" | tr ',' '\n' | median)" "$ratios" "$cpu"
}
row "shock-filter --output-dir (default --jobs)" "$work/default"
row "shock-filter --jobs 2 --output-dir" "$work/jobs2"
row "one shock-filter per file (no overlap)" "$work/single"
printf '| the filter alone, %s threads (shock_bench) | %.2f | %s | 1 | %s |\n' \
  "$cores" "$filter" "$(cut -d' ' -f1 "$work/filter" | paste -sd, - |
    sed 's/,/, /g')" \
  "$(cut -d' ' -f2 "$work/filter" | median) (whole process)"
