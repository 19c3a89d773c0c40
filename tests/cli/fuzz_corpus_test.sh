#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# fuzz_corpus_test.sh TOOL MUTATOR [CORPUS_DIR]
#
# Grows a corpus of damaged files of every input format (seeds made here by
# ImageMagick and by the tool itself, then damaged by the MUTATOR,
# fuzz_mutate) and runs TOOL, shock-filter, on each with a time limit.
# Every run must end with exit 0 or 1, nothing on standard output, one line
# on standard error when it failed (at most one otherwise), no sanitizer
# report, and in the output folder only the output, and that only after
# exit 0. The corpus is the same on every run; with CORPUS_DIR it is kept
# there.
set -euo pipefail
tool=$(realpath "$1")
mutator=$(realpath "$2")
per_seed=${FUZZ_PER_SEED:-16}
limit=${FUZZ_TIME_LIMIT:-60}

work=$(mktemp -d "${TMPDIR:-/tmp}/shock-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
corpus=$(realpath -m "${3:-$work/corpus}")
seeds=$work/seeds
mkdir -p "$corpus" "$seeds" "$work/out"

# A sanitizer report is told apart from the tool's own exit 1.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=99"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=99"

# Seeds: small, so that a run is quick and the damage lands in every part.
cd "$seeds"
convert -size 24x16 -seed 7 plasma:fractal -depth 8 rgb.png
convert rgb.png -colorspace gray -alpha set -channel A -evaluate set 60% \
  -depth 16 grey-alpha16.png
convert rgb.png -interlace Plane -quality 85 progressive.jpg
convert rgb.png -compress none ascii.ppm
convert rgb.png -colorspace gray -compress none ascii.pgm
convert rgb.png -endian LSB rgb.pfm
convert rgb.png rgb.gif
convert rgb.png -define webp:lossless=true lossless.webp
convert rgb.png -define quantum:format=floating-point -depth 32 float.tif
for out in baseline.jpg rgb.tif lossy.webp binary.ppm binary.pgm; do
  "$tool" --quiet --time 0 rgb.png "$out"
done
"$tool" --quiet --time 0 float.tif float.exr
"$tool" --quiet --time 0 grey-alpha16.png grey-alpha.exr

# JPEG tables whose length no longer fits them (a slice of the first DQT
# repeated or cut out) must be refused, and padding in a COM segment passed,
# before any mutation; all three seed the corpus too.
dqt=$(LC_ALL=C grep -obUaP '\xff\xdb' baseline.jpg | head -n 1 | cut -d: -f1)
{ head -c $((dqt + 16)) baseline.jpg; tail -c +$((dqt + 9)) baseline.jpg | head -c 8
  tail -c +$((dqt + 17)) baseline.jpg; } >dqt-slice-added.jpg
{ head -c $((dqt + 8)) baseline.jpg; tail -c +$((dqt + 17)) baseline.jpg; } >dqt-slice-removed.jpg
{ printf '\xff\xd8\xff\xfe\x00\x06notepadding'; tail -c +3 baseline.jpg; } >com-padded.jpg
failures=0
for expected in 1:dqt-slice-added.jpg 1:dqt-slice-removed.jpg 0:com-padded.jpg; do
  status=0
  "$tool" --quiet --time 0 "${expected#*:}" "$work/out/check.png" 2>"$work/stderr" || status=$?
  rm -f "$work/out/check.png"
  if [ "$status" != "${expected%%:*}" ]; then
    failures=$((failures + 1))
    echo "FAIL ${expected#*:}: exit $status, expected ${expected%%:*}" >&2
    head -c 2000 "$work/stderr" >&2
  fi
done

for seed in *; do
  "$mutator" "$seed" "$corpus/${seed%.*}" "$per_seed"
done

writers=(png tif exr ppm jpg webp)
runs=0 refused=0
n=0
for file in "$corpus"/*; do
  name=$(basename "$file")
  output="$work/out/out.${writers[n % ${#writers[@]}]}"
  n=$((n + 1))
  status=0
  timeout -s KILL "$limit" "$tool" --quiet --time 1 "$file" "$output" \
    >"$work/stdout" 2>"$work/stderr" || status=$?
  runs=$((runs + 1))
  lines=$(wc -l <"$work/stderr")
  left=$(ls -A "$work/out")
  problem=
  case $status in
  0) [ "$lines" -le 1 ] || problem="$lines lines on stderr"
     [ "$left" = "$(basename "$output")" ] || problem="output folder holds: $left" ;;
  1) refused=$((refused + 1))
     [ "$lines" -eq 1 ] || problem="$lines lines on stderr"
     [ -z "$left" ] || problem="output folder holds: $left" ;;
  137) problem="no end within ${limit} s" ;;
  *) problem="exit $status" ;;
  esac
  [ -s "$work/stdout" ] && problem="output on stdout"
  grep -q -E 'Sanitizer|runtime error' "$work/stderr" && problem="sanitizer report"
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    echo "FAIL $name: $problem" >&2
    head -c 2000 "$work/stderr" >&2
  fi
  rm -rf "$work/out" && mkdir "$work/out"
done
echo "fuzz corpus: $runs files, $refused refused, $failures failures"
[ "$failures" -eq 0 ]
