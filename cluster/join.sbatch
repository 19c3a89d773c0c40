#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One huge image, second half: joins the part files that the tasks of
# tiles.sbatch wrote into PARTDIR into OUTPUT, which appears whole or not at
# all. Give it the settings the tiles were made with; it refuses, writing
# nothing, when a part is missing or was made with others, and names a part
# whose checksum does not match (submit its task again). Submit it to
# start once every task has ended well:
#
#   sbatch --dependency=afterok:$tiles cluster/join.sbatch scan.tif parts out.tif $settings
#
# Joining reads the parts and encodes the output, on one CPU. sbatch's own
# options override the lines below; SHOCK_FILTER names the tool.
#SBATCH --job-name=shock-join
#SBATCH --partition=batch
#SBATCH --cpus-per-task=1
#SBATCH --mem=2G
#SBATCH --output=shock-join-%j.out
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: sbatch join.sbatch INPUT PARTDIR OUTPUT --tile-size T [shock-filter settings]" >&2
  exit 2
fi
input=$1 partdir=$2 output=$3
shift 3
tool=${SHOCK_FILTER:-shock-filter}

# The log gets progress lines as the output is written.
exec "$tool" --progress=lines "$@" --join-parts "$partdir" "$input" "$output"
