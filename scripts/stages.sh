# shellcheck shell=bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Stage times, sourced by scripts/test.sh and the scripts it calls:
#   stage NAME COMMAND...        runs COMMAND as the stage NAME
#   stage_start NAME COMMAND...  the same in the background, its output kept
#   stage_wait NAME              waits for it, then shows its output
#   stage_table                  prints every stage's start, seconds and result
# Stages are recorded in $SHOCK_STAGE_LOG, made by the first script that
# sources this file and passed on to the scripts it calls, so a stage script
# may time its own steps. The script that made the record prints the table
# when it ends, however it ends.
if [ -z "${SHOCK_STAGE_LOG:-}" ]; then
  SHOCK_STAGE_LOG=$(mktemp "${TMPDIR:-/tmp}/shock-stages.XXXXXX")
  SHOCK_STAGE_EPOCH=$(date +%s)
  export SHOCK_STAGE_LOG SHOCK_STAGE_EPOCH
  trap 'status=$?; stage_table; rm -f "$SHOCK_STAGE_LOG"; exit $status' EXIT
fi
declare -A stage_pids=() stage_outputs=()

stage() {
  local name=$1 start status=0
  shift
  start=$(date +%s)
  echo "=== stage $name: $*" >&2
  "$@" || status=$?
  printf '%s\t%s\t%s\t%s\n' "$name" $((start - SHOCK_STAGE_EPOCH)) \
    $(($(date +%s) - start)) "$status" >>"$SHOCK_STAGE_LOG"
  return "$status"
}

stage_start() {
  local name=$1 output
  output=$(mktemp "${TMPDIR:-/tmp}/shock-stage.XXXXXX")
  stage "$@" >"$output" 2>&1 &
  stage_pids[$name]=$!
  stage_outputs[$name]=$output
  echo "=== stage $name runs in the background" >&2
}

stage_wait() {
  local name=$1 status=0
  wait "${stage_pids[$name]}" || status=$?
  echo "=== stage $name (in the background) said:" >&2
  cat "${stage_outputs[$name]}" >&2
  rm -f "${stage_outputs[$name]}"
  unset "stage_pids[$name]"
  return "$status"
}

# Waits for the stages still in the background (a failed run does not leave
# them behind) and prints the table.
stage_table() {
  local name
  for name in "${!stage_pids[@]}"; do
    stage_wait "$name" || true
  done
  echo "stage                                start   seconds  result" >&2
  awk -F '\t' '{ printf "%-36s %6d %9d  %s\n", $1, $2, $3,
                 $4 == 0 ? "ok" : "FAILED (" $4 ")" }' "$SHOCK_STAGE_LOG" >&2
  echo "whole run: $(($(date +%s) - SHOCK_STAGE_EPOCH)) s" >&2
}
