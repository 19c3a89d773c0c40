#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One huge image, first half: one task of a job array filtering its share of
# the image's tiles (each with its margin) into part files in PARTDIR. Task
# K of TASKS takes the K-th of TASKS runs of consecutive tiles (tiles count
# from 0, as the parts); a part already complete whose checksum matches is
# kept, so a task submitted again redoes only what it had not finished or
# what was damaged since. join.sbatch, with the same settings, then writes the
# output:
#
#   settings="--tile-size 2048 --sigma 1.5"
#   tiles=$(sbatch --parsable --array=0-7 cluster/tiles.sbatch 8 scan.tif parts $settings)
#   sbatch --dependency=afterok:$tiles cluster/join.sbatch scan.tif parts out.tif $settings
#
# The lines below are defaults: sbatch's own options (-p, -c, --mem,
# --array, -o) override them. The tool's threads follow --cpus-per-task; its
# memory follows the tile size (docs/cluster.md). SHOCK_FILTER names the
# tool (default: shock-filter on the PATH).
#SBATCH --job-name=shock-tiles
#SBATCH --partition=batch
#SBATCH --cpus-per-task=2
#SBATCH --mem=2G
#SBATCH --array=0-7
#SBATCH --output=shock-tiles-%A_%a.out
set -euo pipefail

if [ $# -lt 3 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: sbatch --array=0-(TASKS-1) tiles.sbatch TASKS INPUT PARTDIR --tile-size T [shock-filter settings]" >&2
  exit 2
fi
tasks=$1 input=$2 partdir=$3
shift 3
task=${SLURM_ARRAY_TASK_ID:?"tiles.sbatch: submit it as a job array (sbatch --array=0-$((tasks - 1)))"}
if [ "$task" -ge "$tasks" ]; then
  echo "tiles.sbatch: task $task of $tasks: nothing to do"
  exit 0
fi
tool=${SHOCK_FILTER:-shock-filter}

# Not --quiet: the log gets progress lines and a line of the tiles filtered
# and those kept.
exec "$tool" --progress=lines --threads "${SLURM_CPUS_PER_TASK:-1}" "$@" \
  --tiles-of "$task/$tasks" --part-dir "$partdir" "$input"
