#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Stops the cluster that slurm-up.sh DIR started: cancels its jobs and waits
# for them to end (their processes are not the daemons' children, so
# stopping slurmd would leave them running), then sends SIGTERM to slurmd,
# slurmctld and munged by the process ids slurm-up.sh kept, and SIGKILL to
# any still running 30 s later. DIR itself is left for its logs.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: slurm-down.sh DIR (the folder given to slurm-up.sh)" >&2
  exit 2
fi
dir=$(realpath -m "$1")
started=$(date +%s%N)
export SLURM_CONF="$dir/slurm.conf"

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { cat "$dir/run/$1.pid" 2>/dev/null; }

if alive "$(pid_of slurmctld)" && alive "$(pid_of slurmd)"; then
  if [ -n "$(squeue -h -o %i 2>/dev/null)" ]; then
    squeue -h -o %F | sort -u | xargs -r scancel
    for _ in $(seq 1 150); do
      [ -z "$(squeue -h -t R,CG,S -o %i 2>/dev/null)" ] && break
      sleep 0.2
    done
    if [ -n "$(squeue -h -t R,CG,S -o %i 2>/dev/null)" ]; then
      echo "slurm-down: jobs still running after 30 s:" >&2
      squeue >&2
    fi
  fi
fi

pids=()
for name in slurmd slurmctld munged; do
  pid=$(pid_of "$name")
  if alive "$pid"; then
    kill -TERM "$pid"
    pids+=("$pid")
  fi
done
for pid in "${pids[@]}"; do
  for _ in $(seq 1 300); do
    alive "$pid" || break
    sleep 0.1
  done
  if alive "$pid"; then
    echo "slurm-down: process $pid still running after 30 s; SIGKILL" >&2
    kill -KILL "$pid"
  fi
done
rm -f "$dir"/run/*.pid
printf 'slurm-down: stopped after %.1f s\n' "$((($(date +%s%N) - started) / 1000000))e-3" >&2
