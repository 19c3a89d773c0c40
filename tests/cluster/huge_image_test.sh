#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One huge image through a real Slurm: cluster/tiles.sbatch as a job array
# of three tasks over the twelve tiles of a 16-bit 3-megapixel image, and
# cluster/join.sbatch depending on it (afterok). One task is cancelled while
# it filters: the join must then never start. That task alone submitted
# again, with a new join, must redo only its own missing tiles, and the
# output must equal a one-process run's bytes.
#   huge_image_test.sh SHOCK_FILTER
# shellcheck source=tests/cluster/cluster_lib.sh
source "$(dirname "$0")/cluster_lib.sh"
[ $# -eq 1 ] || fail "usage: huge_image_test.sh SHOCK_FILTER"
SHOCK_FILTER=$(realpath "$1")
export SHOCK_FILTER
need_cluster
start_cluster

# 4 x 3 tiles of 512, those on the right and bottom edges narrower; settings
# other than the defaults, given to both scripts, as a user would.
settings=(--tile-size 512 --time 6 --sigma 1.5)
tiles=12 tasks=3
convert -seed 26 -size 2000x1500 plasma: in.png
"$SHOCK_FILTER" --quiet "${settings[@]:2}" in.png ref.png

submit_tiles() { # ARRAY
  sbatch --parsable --array="$1" -o "logs/tiles-%A_%a.out" \
    "$cluster_dir/tiles.sbatch" "$tasks" in.png parts "${settings[@]}"
}
submit_join() { # JOB
  sbatch --parsable --dependency="afterok:$1" -o "logs/join-%j.out" \
    "$cluster_dir/join.sbatch" in.png parts out.png "${settings[@]}"
}
# Tile I's part, whichever extension the tool gives it (nothing when absent).
part() { compgen -G "$(printf 'parts/part-%06d.*' "$1")" || true; }
# Task K's tiles: the K-th of TASKS equal runs of consecutive tiles.
first_of() { echo $((tiles * $1 / tasks)); }

# Every task waits after each part it writes until the test lets it go on
# (SHOCK_FILTER_TEST_PAUSE, which sbatch passes on): task 1 is cancelled
# while it waits after its first part, however fast it ran, and only then
# is task 2 let go.
mkdir gate
export SHOCK_FILTER_TEST_PAUSE=written:$work/gate
first=$(submit_tiles 0-$((tasks - 1)))
unset SHOCK_FILTER_TEST_PAUSE
join=$(submit_join "$first")
hold_only "written-$(printf 'part-%06d' "$(first_of 1)").*"
scancel "${first}_1"
wait_task_gone "${first}_1"
touch gate/go
wait_job "$first"
expect_states "$first" "0 COMPLETED
1 CANCELLED
2 COMPLETED"
[ -n "$(part $(($(first_of 1) + 1)))" ] &&
  fail "task 1 wrote a second part after it was cancelled"
# The join waits for a dependency that can no longer be met.
for _ in $(seq 1 3000); do
  reason=$(squeue -h -j "$join" -o %r)
  [ "$reason" = DependencyNeverSatisfied ] && break
  sleep 0.2
done
[ "$reason" = DependencyNeverSatisfied ] || fail "join $join: '$reason', expected DependencyNeverSatisfied"
[ -e out.png ] && fail "out.png written although task 1 was cancelled"
scancel "$join"
before=$(identities parts/*)
unexpected=$(find parts -mindepth 1 ! -name 'part-??????.*')
[ -z "$unexpected" ] || fail "left in parts/ after the cancel: $unexpected"

second=$(submit_tiles 1)
join=$(submit_join "$second")
wait_job "$join"
expect_states "$second" "1 COMPLETED"
expect_states "$join" "- COMPLETED"
cmp ref.png out.png || fail "the joined output differs from the one-process run"
count=$(find parts -name 'part-??????.*' | wc -l)
[ "$count" -eq "$tiles" ] || fail "$count parts, expected $tiles"
unexpected=$(find . -mindepth 1 -path ./slurm -prune -o -path ./logs -prune -o -path ./gate -prune -o \
  ! -name in.png ! -name ref.png ! -name out.png ! -name parts ! -name 'part-??????.*' -print)
[ -z "$unexpected" ] || fail "left behind: $unexpected"
mapfile -t kept < <(cut -d ' ' -f 1 <<<"$before")
after=$(identities "${kept[@]}")
[ "$before" = "$after" ] || fail "parts written again by the resubmitted task:
$(diff <(echo "$before") <(echo "$after"))"
# What the resubmitted task wrote lies within its own share.
for ((i = 0; i < tiles; i++)); do
  if ! grep -q "^parts/part-$(printf %06d "$i")\." <<<"$before" &&
    { [ "$i" -lt "$(first_of 1)" ] || [ "$i" -ge "$(first_of 2)" ]; }; then
    fail "part $i, of another task, was missing after the first array"
  fi
done
# And its log says so.
own_kept=0
for ((i = $(first_of 1); i < $(first_of 2); i++)); do
  grep -q "^parts/part-$(printf %06d "$i")\." <<<"$before" && own_kept=$((own_kept + 1))
done
line="tiles $(first_of 1) to $(($(first_of 2) - 1)) of 0 to $((tiles - 1)): $(($(first_of 2) - $(first_of 1) - own_kept)) filtered, $own_kept already done"
grep -qF "$line" "logs/tiles-${second}_1.out" ||
  fail "the resubmitted task's log lacks '$line': $(cat "logs/tiles-${second}_1.out")"
echo "huge image: $(wc -l <<<"$before") of $tiles parts kept from the cancelled array, the joined output equal to the one-process run"
