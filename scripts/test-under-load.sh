#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The suite on a busy machine: starts BUSY processes that keep the
# processors busy (stress-ng where installed, else shell loops), runs the
# host suite ROUNDS times in a row, printing each round's result and time,
# and stops the busy processes by their ids, however it ends. No test may
# depend on the machine's pace: every round must pass.
#
#   scripts/test-under-load.sh [-n BUSY] [-r ROUNDS] [--gimp3] [BUILD [CTEST ARGS...]]
#
# BUILD defaults to build/, the first build of scripts/test.sh (built and
# installed for as scripts/test.sh does it); the CTEST ARGS pick tests
# (default: all, two at a time). --gimp3 then runs the GIMP 3 stage
# (scripts/test-gimp3.sh) once, under the same load. Defaults: 8 busy
# processes, 3 rounds. Run as root, as scripts/test.sh is, for the cluster
# and package tests.
set -euo pipefail
cd "$(dirname "$0")/.."
busy=8 rounds=3 gimp3=0
while [ $# -gt 0 ]; do
  case $1 in
  -n) busy=$2 && shift 2 ;;
  -r) rounds=$2 && shift 2 ;;
  --gimp3) gimp3=1 && shift ;;
  -h | --help) sed -n '3,16p' "$0" && exit 0 ;;
  *) break ;;
  esac
done
build=${1:-build}
[ $# -gt 0 ] && shift
ctest_args=("$@")
[ ${#ctest_args[@]} -gt 0 ] || ctest_args=(-j"$(nproc)")
[[ $busy =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ ]] ||
  { echo "test-under-load: -n takes a count of processes, -r a count of rounds" >&2 && exit 2; }
[ -f "$build/CTestTestfile.cmake" ] || {
  echo "test-under-load: $build is not a build folder; build it first (scripts/build.sh $build ...)" >&2
  exit 2
}

pids=()
stop_load() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$busy" -gt 0 ]; then
  if command -v stress-ng >/dev/null; then
    stress-ng --cpu "$busy" --quiet &
    pids+=($!)
  else
    for _ in $(seq 1 "$busy"); do
      bash -c 'while :; do :; done' &
      pids+=($!)
    done
  fi
fi
echo "test-under-load: $busy busy processes, $rounds rounds of ctest --test-dir $build ${ctest_args[*]}" >&2

failed=0 results=()
for round in $(seq 1 "$rounds"); do
  start=$SECONDS status=0
  ctest --test-dir "$build" --output-on-failure "${ctest_args[@]}" || status=$?
  results+=("round $round: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s (load $(cut -d ' ' -f 1-3 /proc/loadavg))")
  echo "test-under-load: ${results[-1]}" >&2
  [ "$status" -eq 0 ] || failed=1
done
if [ "$gimp3" -eq 1 ]; then
  start=$SECONDS status=0
  scripts/test-gimp3.sh || status=$?
  results+=("GIMP 3 stage: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s (load $(cut -d ' ' -f 1-3 /proc/loadavg))")
  [ "$status" -eq 0 ] || failed=1
fi
printf 'test-under-load: %s\n' "${results[@]}" >&2
exit "$failed"
