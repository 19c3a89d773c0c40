# shellcheck shell=bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the cluster tests: a real Slurm of one node started for the
# test by cluster/slurm-up.sh in a folder of its own, and stopped with
# everything it ran when the test ends, whatever its end. Where Slurm,
# munge or root are missing the test is skipped (exit 77).
set -euo pipefail

cluster_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cluster" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need_cluster() {
  local program
  for program in slurmctld slurmd munged mungekey sbatch squeue scontrol scancel convert; do
    command -v "$program" >/dev/null ||
      skip "$program not found (scripts/install-deps.sh installs slurm-wlm, munge and imagemagick)"
  done
  [ "$(id -u)" -eq 0 ] || skip "the Slurm daemons need root"
}

# Starts the cluster under $work, which the test works in.
start_cluster() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/shock-cluster.XXXXXX")
  trap finish EXIT
  # A test stopped from outside (ctest's timeout) still stops its cluster.
  trap 'exit 143' TERM
  trap 'exit 130' INT
  # munged wants every folder above its socket searchable by all.
  chmod 711 "$work"
  "$cluster_dir/slurm-up.sh" "$work/slurm"
  # shellcheck disable=SC1091
  . "$work/slurm/env"
  mkdir -p "$work/logs"
  cd "$work"
}

finish() {
  local status=$?
  "$cluster_dir/slurm-down.sh" "$work/slurm" || status=1
  if [ "$status" -ne 0 ]; then
    echo "--- job logs and the daemons' last lines:" >&2
    tail -n 20 "$work"/logs/* "$work/slurm/log/slurmctld.log" "$work/slurm/log/slurmd.log" >&2 || true
  fi
  rm -rf "$work"
  exit "$status"
}

# Waits until the job (every task of an array) has left the queue.
wait_job() {
  local job=$1 _
  for _ in $(seq 1 3000); do
    [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  squeue >&2
  fail "job $job still queued after 600 s"
}

# "TASK STATE" for each task of an array job (TASK is - for a plain job),
# as the controller keeps them after they end (MinJobAge: 300 s).
job_states() {
  scontrol show job -o "$1" | awk '{
    task = "-"; state = "?"
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^ArrayTaskId=/) task = substr($i, 13)
      if ($i ~ /^JobState=/) state = substr($i, 10)
    }
    print task, state
  }' | sort -n
}

# Expects every task listed ("0 COMPLETED" lines, sorted) and no other.
expect_states() {
  local job=$1 want=$2 got
  got=$(job_states "$job")
  [ "$got" = "$want" ] || fail "job $job: tasks ended as
$got
expected
$want"
}

# With SHOCK_FILTER_TEST_PAUSE=written:$work/gate in a job's environment,
# each of its tasks waits after every output or part it writes until its
# mark (gate/written-NAME) is removed or gate/go exists. Lets every task go
# on but the one whose mark matches PATTERN, and returns once that one waits,
# at most 600 s. (A node runs one task at a time when each takes all its
# CPUs: the task held may not even have started yet.)
hold_only() {
  local pattern=$1 mark _
  for _ in $(seq 1 6000); do
    compgen -G "gate/$pattern" >/dev/null && return 0
    for mark in gate/written-*; do
      # shellcheck disable=SC2053 # a pattern
      if [[ -e $mark && ${mark#gate/} != $pattern ]]; then
        rm -f "$mark"
      fi
    done
    sleep 0.1
  done
  fail "no task waited after writing $pattern within 600 s"
}

# Waits until one task of an array (JOB_TASK) has left the queue.
wait_task_gone() {
  local _
  for _ in $(seq 1 3000); do
    [ -z "$(squeue -h -j "$1" 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  squeue >&2
  fail "task $1 still queued 600 s after its cancel"
}

# Name, inode and modification time of each file given that exists: a file
# written again gets a new inode (outputs are renamed into place) and time.
identities() {
  local f
  for f in "$@"; do
    [ -e "$f" ] && stat -c '%n %i %.9Y' "$f"
  done
  true
}
