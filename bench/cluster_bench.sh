#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Time from submit to done of cluster/'s two workflows on a Slurm of one
# node started here (cluster/slurm-up.sh), with 1 and 2 tasks of 1 CPU
# each, beside one process doing the same work on 1 CPU. Every run of the
# tool is also timed on its own (start, end, peak memory), for the model in
# docs/cluster.md. As root, with slurm-wlm and munge installed.
#   bench/cluster_bench.sh [BUILD_DIR] [WIDTH HEIGHT TILE]
# Defaults: build, a 6000 x 4000 RGB image in tiles of 2048; twelve 1 MP
# files for the many-files workflow. The jobs run at SLURM_UP_NICE
# (default here 10).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-build}/cli/shock-filter")
width=${2:-6000} height=${3:-4000} tile=${4:-2048}
export SLURM_UP_NICE=${SLURM_UP_NICE:-10}

work=$(mktemp -d "${TMPDIR:-/tmp}/shock-cluster-bench.XXXXXX")
chmod 711 "$work"
trap '"$here/cluster/slurm-down.sh" "$work/slurm"; rm -rf "$work"' EXIT
cd "$work"
mkdir files logs && touch runs

# The tool as the jobs run it, logging each run: label, task, start and end
# (ns since the epoch), peak resident memory (kB), user and system CPU (s).
cat >timed <<TIMED
#!/bin/bash
start=\$(date +%s%N)
/usr/bin/time -f "%M %U %S" -o "\$\$.mem" "$tool" "\$@"
status=\$?
echo "\${SLURM_JOB_NAME:-process} \${SLURM_ARRAY_TASK_ID:--} \$start \$(date +%s%N) \$(tail -n 1 "\$\$.mem")" >>"$work/runs"
rm -f "\$\$.mem"
exit \$status
TIMED
chmod +x timed
export SHOCK_FILTER=$work/timed

# Smooth noise compresses like a photograph.
make_png() { # name width height
  convert -size "$(($2 / 8))x$(($3 / 8))" xc: -seed 5 +noise Random -resize "$2x$3!" \
    -blur 0x2 -depth 8 "$1"
}
for i in $(seq -w 1 12); do make_png "files/img$i.png" 1155 866; done
ls files/*.png >list.txt
make_png huge.png "$width" "$height"

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN {printf "%.1f", ns / 1e9}'; }
wait_gone() {
  while [ -n "$(squeue -h -j "$1")" ]; do sleep 0.1; done
}
# The runs logged since line $1 of $work/runs, one a line: label, task,
# wall and CPU time, peak memory.
runs_since() { # MARK [SUBMITTED]
  tail -n +"$(($1 + 1))" runs | awk -v t0="${2:-0}" '{
    printf "  %s %s: %.1f s, CPU %.1f s, %d MB", $1, $2, ($4 - $3) / 1e9, $6 + $7, $5 / 1024
    if (t0) printf ", started %.1f s after submitting", ($3 - t0) / 1e9
    printf "\n"
  }'
}
lines() { wc -l <runs; }

"$here/cluster/slurm-up.sh" "$work/slurm"
# shellcheck disable=SC1091
. "$work/slurm/env"

echo "== many files: 12 x 1 MP PNG, defaults"
for jobs in 1 2; do
  rm -rf out && mkdir out && mark=$(lines) t0=$(now)
  ./timed --quiet --jobs "$jobs" --threads 1 --output-dir out files/*.png
  echo "one process, --jobs $jobs --threads 1: $(seconds $(($(now) - t0))) s"
  runs_since "$mark"
done
for tasks in 1 2; do
  rm -rf out && mark=$(lines) t0=$(now)
  job=$(sbatch --parsable --array=0-$((tasks - 1)) -c 1 -o logs/files-%A_%a.out \
    "$here/cluster/files.sbatch" "$tasks" list.txt out)
  wait_gone "$job"
  echo "$tasks task(s) of 1 CPU, submit to done: $(seconds $(($(now) - t0))) s"
  runs_since "$mark" "$t0"
done

if ! "$tool" --help | grep -q -- --tiles-of; then
  echo "== one huge image: $tool has no --tiles-of"
  exit 1
fi
echo "== one huge image: ${width} x ${height} RGB PNG, tiles of $tile, defaults"
mark=$(lines) t0=$(now)
./timed --quiet --threads 1 huge.png whole.png
echo "one process, whole image, 1 thread: $(seconds $(($(now) - t0))) s"
runs_since "$mark"
# Reading the input and writing the parts, with nothing to filter (time 0
# has no margin either): what a task costs besides its tiles' windows.
mark=$(lines)
./timed --quiet --threads 1 --time 0 huge.png whole0.png
./timed --quiet --threads 1 --time 0 --tile-size "$tile" --tiles-of 0/1 --part-dir parts0 huge.png
./timed --quiet --time 0 --tile-size "$tile" --join-parts parts0 huge.png joined0.png
echo "one process at --time 0 (input, parts and output only): whole, tiles, join"
runs_since "$mark"
# The memory a task needs for one tile, an inside one where there is one.
echo "one process, one tile (defaults):"
for size in 1024 2048 4096; do
  columns=$(((width + size - 1) / size)) rows=$(((height + size - 1) / size))
  inside=$(((rows > 1 ? 1 : 0) * columns + (columns > 1 ? 1 : 0)))
  mark=$(lines)
  ./timed --quiet --threads 1 --tile-size "$size" --tiles-of "$inside/$((rows * columns))" \
    --part-dir "parts$size" huge.png 2>/dev/null
  echo " tile $((inside + 1)) of $((rows * columns)) ($size):"
  runs_since "$mark"
done
for tasks in 1 2; do
  rm -rf parts joined.png && mark=$(lines) t0=$(now)
  array=$(sbatch --parsable --array=0-$((tasks - 1)) -c 1 -o logs/tiles-%A_%a.out \
    "$here/cluster/tiles.sbatch" "$tasks" huge.png parts --tile-size "$tile")
  join=$(sbatch --parsable --dependency="afterok:$array" -o logs/join-%j.out \
    "$here/cluster/join.sbatch" huge.png parts joined.png --tile-size "$tile")
  wait_gone "$join"
  done_at=$(now)
  echo "$tasks task(s) of 1 CPU and the join, submit to done: $(seconds $((done_at - t0))) s"
  runs_since "$mark" "$t0"
  awk -v t0="$t0" -v td="$done_at" -v mark="$mark" 'NR > mark {
      if ($1 == "shock-join") { js = $3; je = $4; next }
      if (!ts || $3 < ts) ts = $3
      if ($4 > te) te = $4
    } END {
      printf "  submit to first task %.1f s; tasks %.1f s; to the join %.1f s; join %.1f s; to seen done %.1f s\n",
        (ts - t0) / 1e9, (te - ts) / 1e9, (js - te) / 1e9, (je - js) / 1e9, (td - je) / 1e9
    }' runs
  cmp -s whole.png joined.png && echo "  joined output = the one-process output" ||
    echo "  joined output DIFFERS from the one-process output"
done
