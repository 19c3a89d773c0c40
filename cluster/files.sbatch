#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Many files: one task of a job array over a list of images (one path a
# line, relative to the folder sbatch was called from). Task K of TASKS
# filters lines K+1, K+1+TASKS, K+1+2*TASKS, ... into OUTDIR with
# --skip-existing, so the same array submitted again redoes only what is
# missing:
#
#   sbatch --array=0-7 cluster/files.sbatch 8 list.txt out [shock-filter settings]
#
# The lines below are defaults: sbatch's own options (-p, -c, --mem,
# --array, -o) override them. The tool's threads follow --cpus-per-task and
# its memory limit the job's --mem; SHOCK_FILTER names the tool (default:
# shock-filter on the PATH).
#SBATCH --job-name=shock-files
#SBATCH --partition=batch
#SBATCH --cpus-per-task=2
#SBATCH --mem=2G
#SBATCH --array=0-7
#SBATCH --output=shock-files-%A_%a.out
set -euo pipefail

if [ $# -lt 3 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: sbatch --array=0-(TASKS-1) files.sbatch TASKS LIST OUTDIR [shock-filter settings]" >&2
  exit 2
fi
tasks=$1 list=$2 outdir=$3
shift 3
task=${SLURM_ARRAY_TASK_ID:?"files.sbatch: submit it as a job array (sbatch --array=0-$((tasks - 1)))"}
if [ "$task" -ge "$tasks" ]; then
  echo "files.sbatch: task $task of $tasks: nothing to do"
  exit 0
fi
tool=${SHOCK_FILTER:-shock-filter}
cpus=${SLURM_CPUS_PER_TASK:-1}
# MB given to the job; a tenth is left for the tool's code, libraries and codecs.
mem=${SLURM_MEM_PER_NODE:-$((${SLURM_MEM_PER_CPU:-1024} * cpus))}

mkdir -p "$outdir"
# -r: a slice may be empty (a list shorter than the array), and the tool
# without inputs is a usage error. The log gets progress lines (every 5 %
# or 5 s, whichever is rarer) and one line for each file that failed.
awk -v task="$task" -v tasks="$tasks" 'length($0) && (n++ % tasks) == task' "$list" |
  xargs -r -d '\n' "$tool" --progress=lines --skip-existing --threads "$cpus" \
    --memory-limit "$((mem - mem / 10))M" "$@" --output-dir "$outdir"
