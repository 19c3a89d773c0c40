#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# shock-filter on images larger than its memory limit: time, processor time
# and peak resident memory (/usr/bin/time) of whole-image and tiled runs, at
# the defaults, RGB 8-bit TIFF, checking that every tiled output has the
# bytes of the whole-image one where both are made.
#   bench/large_images.sh [BUILD_DIR] [PARTS...]
# PARTS: 100mp (whole against strips and several tile sizes, in turn),
# 100mp-time (whole and strips in turn, twice each),
# 1gp (strips under --memory-limit 1800M, the 2 GB goal), 3gp (an image
# larger than this machine's memory could hold whole, under
# --memory-limit 4G so as to leave the rest to others, and at --time 1,
# 2 steps instead of 16, so that it ends within minutes), 3gp-defaults
# (the same at the defaults: about half an hour on an idle machine).
# Default: 100mp 1gp 3gp.
# The files go to $BENCH_DIR (default: a folder under /var/tmp), which
# needs about 40 GB free for 3gp; it is removed at the end.
set -euo pipefail
build=${1:-build}
shift || true
parts=("${@:-100mp 1gp 3gp}")
# shellcheck disable=SC2206
parts=(${parts[*]})
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/shock-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A copy, so that a rebuild during the run changes nothing.
cp "$build/cli/shock-filter" "$work/shock-filter"
tool=$work/shock-filter
cd "$work"

# Smooth noise in three different bands, so that the files look like
# photographs rather than random bytes; libvips streams it to the file.
make_tiff() { # name width height (multiples of 8)
  for b in 0 1 2; do
    vips gaussnoise "n$b.v" $(($2 / 8)) $(($3 / 8)) --sigma 50 --mean 128
  done
  vips bandjoin "n0.v n1.v n2.v" n.v
  vips cast n.v u.v uchar
  vips resize u.v "$1.tif[bigtiff]" 8 --kernel linear
  rm -f n0.v n1.v n2.v n.v u.v
}

# Runs the tool and prints: label, wall s, processor s, peak MB.
measure() { # label output [options...] input
  local label=$1 out=$2
  shift 2
  /usr/bin/time -f "%e %U %S %M" -o time.txt "$tool" --quiet "$@" "$out"
  read -r wall user sys kb <time.txt
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v k="$kb" \
    'BEGIN {printf "| %s | %.1f | %.1f | %.0f |\n", l, w, u + s, k / 1024}'
}

same() { # a b
  if cmp -s "$1" "$2"; then echo "  $2: same bytes as $1"; else
    echo "  $2: DIFFERS from $1"
    exit 1
  fi
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for part in "${parts[@]}"; do
  case $part in
  100mp)
    make_tiff p100 10000 10000
    echo "100 MP (10000 x 10000), defaults, 2 threads; run in turn:"
    echo "| run | wall s | processor s | peak MB |"
    echo "|---|---|---|---|"
    measure "whole image" whole.tif p100.tif
    measure "strips, --memory-limit 1G" strips.tif --memory-limit 1G p100.tif
    measure "whole image again" whole2.tif p100.tif
    for t in 512 1024 2048 4096; do
      measure "--tile-size $t" "t$t.tif" --tile-size "$t" p100.tif
    done
    same whole.tif strips.tif
    for t in 512 1024 2048 4096; do same whole.tif "t$t.tif"; done
    rm -f ./*.tif
    ;;
  100mp-time)
    make_tiff p100 10000 10000
    echo "100 MP (10000 x 10000), defaults, 2 threads; whole and strips in turn:"
    echo "| run | wall s | processor s | peak MB |"
    echo "|---|---|---|---|"
    for round in 1 2; do
      measure "whole image ($round)" whole.tif p100.tif
      measure "strips, --memory-limit 1G ($round)" strips.tif \
        --memory-limit 1G p100.tif
    done
    same whole.tif strips.tif
    rm -f ./*.tif
    ;;
  1gp)
    make_tiff p1g 31624 31624
    echo "1 GP (31624 x 31624), defaults, 2 threads:"
    echo "| run | wall s | processor s | peak MB |"
    echo "|---|---|---|---|"
    measure "strips, --memory-limit 1800M" out.tif --memory-limit 1800M p1g.tif
    rm -f ./*.tif
    ;;
  3gp)
    make_tiff p3g 54776 54776
    echo "3 GP (54776 x 54776), --time 1, 2 threads:"
    echo "| run | wall s | processor s | peak MB |"
    echo "|---|---|---|---|"
    measure "strips, --memory-limit 4G, --time 1" out.tif --memory-limit 4G \
      --time 1 p3g.tif
    vipsheader out.tif
    rm -f ./*.tif
    ;;
  3gp-defaults)
    make_tiff p3g 54776 54776
    echo "3 GP (54776 x 54776), defaults, 2 threads:"
    echo "| run | wall s | processor s | peak MB |"
    echo "|---|---|---|---|"
    measure "strips, --memory-limit 4G" out.tif --memory-limit 4G p3g.tif
    vipsheader out.tif
    rm -f ./*.tif
    ;;
  *)
    echo "unknown part $part (100mp, 100mp-time, 1gp, 3gp or 3gp-defaults)" >&2
    exit 2
    ;;
  esac
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
