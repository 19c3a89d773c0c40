#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts a Slurm cluster of one node, this machine, with every file under
# DIR: a munge key and munged on a private socket, a slurm.conf for this
# machine's CPUs and memory, then slurmctld and slurmd started directly (no
# systemd). Returns once sinfo shows the node idle, after writing DIR/env,
# which points the Slurm commands at this cluster:
#
#   cluster/slurm-up.sh /tmp/slurm && . /tmp/slurm/env && sinfo
#   cluster/slurm-down.sh /tmp/slurm
#
# Run as root: the daemons and the jobs run as root. The jobs inherit the
# daemons' niceness, SLURM_UP_NICE (default 19), so they yield to the rest
# of the machine. The partition is named SLURM_UP_PARTITION (default batch,
# as in the job scripts beside this one).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: slurm-up.sh DIR (a new or stopped cluster's folder)" >&2
  exit 2
fi
dir=$(realpath -m "$1")
nice_level=${SLURM_UP_NICE:-19}
partition=${SLURM_UP_PARTITION:-batch}

for program in munged mungekey slurmctld slurmd sinfo; do
  if ! command -v "$program" >/dev/null; then
    echo "slurm-up: $program not found; install the Debian packages slurm-wlm and munge" >&2
    exit 1
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "slurm-up: run as root (slurmd starts the jobs as their users)" >&2
  exit 1
fi
for name in munged slurmctld slurmd; do
  if [ -s "$dir/run/$name.pid" ] && kill -0 "$(cat "$dir/run/$name.pid")" 2>/dev/null; then
    echo "slurm-up: $name of $dir is still running; stop it with slurm-down.sh $dir" >&2
    exit 1
  fi
done

# A port nobody listens on, from the given one up: a Slurm of the system's
# own, or another of these clusters, may hold the usual ones.
free_port() {
  local port=$1
  while [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; do
    port=$((port + 1))
  done
  echo "$port"
}

started=$(date +%s%N)
mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log" "$dir/run"
# munged wants its socket's folder searchable by all and its key private.
chmod 711 "$dir/munge"
[ -e "$dir/munge/munge.key" ] || mungekey --create --keyfile="$dir/munge/munge.key"
rm -f "$dir"/run/*.pid

# Whatever fails from here on, stop what was started.
trap '"$(dirname "$0")"/slurm-down.sh "$dir" >&2' ERR

nice -n "$nice_level" munged --key-file="$dir/munge/munge.key" \
  --socket="$dir/munge/munge.socket" --pid-file="$dir/run/munged.pid" \
  --log-file="$dir/log/munged.log" --seed-file="$dir/munge/munged.seed"

# The node as slurmd finds it (name, CPUs, sockets, cores, RealMemory), so
# that it never reports less than configured and is never drained for it.
# Both daemons are reached at 127.0.0.1: the host name need not resolve.
node=$(slurmd -C | head -n 1)
cpus=$(sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' <<<"$node")
memory=$(sed -n 's/.* RealMemory=\([0-9]*\).*/\1/p' <<<"$node")
ctld_port=$(free_port 6817)
slurmd_port=$(free_port $((ctld_port + 1)))
cat >"$dir/slurm.conf" <<CONF
# Written by slurm-up.sh: one node, this machine; everything under $dir.
ClusterName=shock
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pidfile
SlurmdPidFile=$dir/run/slurmd.pidfile
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
# Cores and memory are both handed out, as on a shared cluster: a job gets
# the --mem it asks for (or DefMemPerCPU per CPU), not the whole node.
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=$((memory / cpus))
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=$partition Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
printf 'export SLURM_CONF=%q\n' "$dir/slurm.conf" >"$dir/env"
export SLURM_CONF="$dir/slurm.conf"

# In the foreground (-D) and in the background here, so that $! is the
# daemon itself and slurm-down.sh can stop it by that number. -c: an empty
# queue, even in the folder of an earlier cluster, whose jobs would
# otherwise start again.
nice -n "$nice_level" slurmctld -D -c >"$dir/log/slurmctld.out" 2>&1 &
echo $! >"$dir/run/slurmctld.pid"
nice -n "$nice_level" slurmd -D >"$dir/log/slurmd.out" 2>&1 &
echo $! >"$dir/run/slurmd.pid"

state=
for _ in $(seq 1 300); do
  state=$(sinfo -h -N -o %t 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.2
done
if [ "$state" != idle ]; then
  echo "slurm-up: the node is '${state:-not known}', not idle, after 60 s" >&2
  tail -n 15 "$dir/log/slurmctld.log" "$dir/log/slurmd.log" >&2 || true
  false
fi
trap - ERR
printf 'slurm-up: node %s idle (%s CPUs, %s MB, partition %s) after %.1f s; . %s/env\n' \
  "$(hostname -s)" "$cpus" "$memory" "$partition" "$((($(date +%s%N) - started) / 1000000))e-3" "$dir" >&2
