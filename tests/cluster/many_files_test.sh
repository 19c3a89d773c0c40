#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Many files through a real Slurm: cluster/files.sbatch as a job array over
# twelve images, one task cancelled while it filters, the same array
# submitted again. Every output must be whole and equal to a one-process
# run's, nothing else may be left in the output folder, and what was done
# before the cancel must not be filtered again.
#   many_files_test.sh SHOCK_FILTER
# shellcheck source=tests/cluster/cluster_lib.sh
source "$(dirname "$0")/cluster_lib.sh"
[ $# -eq 1 ] || fail "usage: many_files_test.sh SHOCK_FILTER"
SHOCK_FILTER=$(realpath "$1")
export SHOCK_FILTER
# Progress lines every 5 %, however fast the tasks run: their logs must show them.
export SHOCK_FILTER_PROGRESS_SECONDS=0
need_cluster
start_cluster

mkdir in
for i in $(seq -w 1 12); do
  convert -seed "$i" -size 640x480 plasma: "in/img$i.png"
done
# A blank line is no file.
(ls in/*.png && echo) >list.txt
mkdir ref
"$SHOCK_FILTER" --quiet --output-dir ref in/*.png

# Five tasks share the list (task 0: lines 1, 6, 11); a sixth has nothing to
# do. The output folder does not exist yet: the tasks make it.
submit() {
  sbatch --parsable --array=0-5 -o "logs/files-%A_%a.out" \
    "$cluster_dir/files.sbatch" 5 list.txt out
}
# Every task waits after each output it writes until the test lets it go
# on (SHOCK_FILTER_TEST_PAUSE, which sbatch passes on): task 0 is cancelled
# while it waits after its first file, however fast it ran, and only then
# are the others let go.
mkdir gate
export SHOCK_FILTER_TEST_PAUSE=written:$work/gate
first=$(submit)
unset SHOCK_FILTER_TEST_PAUSE
hold_only written-img01.png
scancel "${first}_0"
wait_task_gone "${first}_0"
touch gate/go
wait_job "$first"
expect_states "$first" "0 CANCELLED
1 COMPLETED
2 COMPLETED
3 COMPLETED
4 COMPLETED
5 COMPLETED"
[ -e out/img06.png ] && fail "task 0 wrote a second file after it was cancelled"
before=$(identities out/*.png)
[ "$(wc -l <<<"$before")" -ge 10 ] || fail "only these outputs after the first array: $before"
unexpected=$(find out -mindepth 1 ! -name 'img??.png')
[ -z "$unexpected" ] || fail "left in out/ after the cancel: $unexpected"

second=$(submit)
wait_job "$second"
expect_states "$second" "0 COMPLETED
1 COMPLETED
2 COMPLETED
3 COMPLETED
4 COMPLETED
5 COMPLETED"
unexpected=$(find out -mindepth 1 ! -name 'img??.png')
[ -z "$unexpected" ] || fail "left in out/: $unexpected"
for f in ref/*.png; do
  cmp "$f" "out/${f#ref/}" || fail "out/${f#ref/} differs from the one-process run"
done
count=$(find out -name 'img??.png' | wc -l)
[ "$count" -eq 12 ] || fail "$count outputs, expected 12"
mapfile -t kept < <(cut -d ' ' -f 1 <<<"$before")
after=$(identities "${kept[@]}")
[ "$before" = "$after" ] || fail "outputs written again by the second array:
$(diff <(echo "$before") <(echo "$after"))"
# Task 0 of the second array filters what the cancel left.
log="logs/files-${second}_0.out"
grep -qE '%.* left$' "$log" && grep -q '100% done in' "$log" ||
  fail "no progress lines in $log: $(cat "$log")"
echo "many files: $(wc -l <<<"$before") outputs kept from the cancelled array, 12 equal to the one-process run"
