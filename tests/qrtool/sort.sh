#!/usr/bin/env bash
# qrtool sort-check: runs and merge passes around the buffer's capacity
# (8192 records of 128 bytes), the same digest from a fresh process, and the
# record lengths and arguments it refuses.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fields() {  # RECLEN RECORDS SEED [--desc] -> "records=N runs=R passes=P ordered=O"
  out=$("$q" sort-check --reclen "$1" --records "$2" --seed "$3" ${4:-}) || { echo "FAIL sort-check $* exit $?"; fail=1; return; }
  echo "${out% digest=*}"
}
check "ok records=0 runs=0 passes=0 ordered=1" "$(fields 128 0 1)" "no records"
check "ok records=1 runs=0 passes=0 ordered=1" "$(fields 128 1 1)" "one record"
check "ok records=8192 runs=0 passes=0 ordered=1" "$(fields 128 8192 1)" "a full buffer stays in memory"
check "ok records=8193 runs=2 passes=0 ordered=1" "$(fields 128 8193 1)" "the 8193rd record writes a run"
check "ok records=40960 runs=5 passes=0 ordered=1" "$(fields 128 40960 2)" "five runs: one final merge"
check "ok records=40961 runs=6 passes=1 ordered=1" "$(fields 128 40961 2)" "six runs: one merge pass first"
check "ok records=81921 runs=11 passes=2 ordered=1" "$(fields 128 81921 3 --desc)" "eleven runs: two passes"
check "ok records=1000 runs=0 passes=0 ordered=1" "$(fields 12 1000 4)" "the shortest record"
a=$("$q" sort-check --reclen 120 --records 20000 --seed 7)
b=$("$q" sort-check --reclen 120 --records 20000 --seed 7)
d=$("$q" sort-check --reclen 120 --records 20000 --seed 7 --desc)
check "$a" "$b" "a fresh process delivers the same records"
[ "$a" != "$d" ] || { echo "FAIL descending delivers what ascending does: $a"; fail=1; }
for bad in "--reclen 9 --records 1 --seed 1" "--reclen 300 --records 1 --seed 1" "--reclen 0 --records 1 --seed 1" \
           "--reclen 128 --records -1 --seed 1" "--reclen 128 --seed 1" "--reclen 128 --records 1 --seed x" \
           "--reclen 128 --records 1 --seed 1 extra" "--reclen 128 --records 1 --seed 1 --desc --desc"; do
  "$q" sort-check $bad >/dev/null 2>&1
  [ $? -eq 2 ] || { echo "FAIL sort-check $bad is not a usage error"; fail=1; }
done
exit $fail
