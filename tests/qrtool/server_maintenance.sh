#!/usr/bin/env bash
# qrtool srv table maintenance: pack, restructure, reindex, backup and
# recover started as tasks and followed to their end; the refusals and what
# a failed restructure leaves; the two crash points of the name swap and the
# manual repair docs/SERVER.md describes.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

fresh() { rm -rf "$tmp/d" "$tmp/e" && mkdir "$tmp/d" "$tmp/e" && dir=$(cd "$tmp/d" && pwd -P) && other=$(cd "$tmp/e" && pwd -P); }
start() {
  printf 'engine start\nsession S\nS open D path %s\nS open E path %s\nS open F path %s\n' "$dir" "$dir" "$other"
  printf 'D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique\nD cursor C T\n'
  printf 'C insert 1,alpha\nC insert 2,bravo\nC insert 3,charlie\nclose C\n'
}
# The lines after the set-up's eleven.
run() { srv | tail -n +12; }

fresh
check "$(printf 'ok\nok result=0 read=3 written=3 percent=100 finished=1\n  T\nok count=1')" \
  "$({ start; printf 'D pack T K\nK wait\nD list\n'; } | run)" "a pack keeps the rows and leaves no work table"
check "ok records=3" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the packed table is sound"

fresh
out=$({ start; printf 'D restructure T R Id:Int64 Name:ShortString:20 --index ById:Id:unique\nR wait\nD dict T\n'; } | run)
check "ok" "$(echo "$out" | sed -n 1p)" "the restructure starts"
check "ok result=0 read=3 written=3 percent=100 finished=1" "$(echo "$out" | sed -n 2p)" "the restructure ends"
check "  field Id:Int64" "$(echo "$out" | grep 'field Id')" "the new dictionary"

# Data that would be lost under --action fail: the table and no work table stay.
fresh
check "$(printf 'ok\nok result=10002 read=1 written=0 percent=33 finished=1\n  T\nok count=1\n  field Name:ShortString:10')" \
  "$({ start; printf 'D restructure T R Id:Int32 Name:ShortString:3\nR wait\nD list\nD dict T\n'; } | run | grep -v 'field Id\|index\|^ok fields')" \
  "a restructure that would lose data"
check "$(printf 'ok\nok result=0 read=3 written=3 percent=100 finished=1\n  field Name:ShortString:3')" \
  "$({ start; printf 'D restructure T R Id:Int32 Name:ShortString:3 --action bestfit\nR wait\nD dict T\n'; } | run | grep -v 'field Id\|index\|^ok fields')" \
  "best fit cuts the names"

fresh
check "$(printf 'error=15489 The cursors may not reference the same table for this operation.\nerror=9997 Index does not exist.\nerror=9997 Index does not exist.\nok\nok result=0 read=3 written=3 percent=100 finished=1\nok\nok result=0 read=3 written=3 percent=100 finished=1\nerror=13060 Table already exists.')" \
  "$({ start; printf 'D backup T E K\nD reindex T Nope K\nD reindex T #2 K\nD reindex T #1 K\nK wait\nD backup T F K2\nK2 wait\nD backup T F K3\n'; } | run)" \
  "backup and reindex"
check "ok records=3" "$("$q" table-verify "$other/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the backup is sound"

fresh
check "$(printf 'ok\nok result=0 read=3 written=3 percent=100 finished=1\n  T\n  T_Failed\n  T_Recovered\nok count=3')" \
  "$({ start; printf 'D recover T K\nK wait\nD list\n'; } | run | sed 's/read=[0-9]* written=[0-9]*/read=3 written=3/')" \
  "a recovery of a sound table"

# A crash at either point of the swap loses nothing.  After the first
# rename the old rows are under T_Backup and the new under the work table;
# renaming them back repairs the folder.  After the second, T is the new
# table and the backup is left over.  Under QR_FUZZ_SCALE each point is
# tried 20 times as often.
points="restructure-source-renamed restructure-target-renamed"
[ -n "${QR_FUZZ_SCALE:-}" ] && points=$(for i in $(seq 1 $((20 * QR_FUZZ_SCALE))); do echo "$points"; done)
for point in $points; do
  fresh
  { start; printf 'D pack T K\nK wait\n'; } | QR_CRASH_AT=$point srv >/dev/null 2>&1
  check 3 "$?" "$point ends the process"
  listing=$(printf 'engine start\nsession S\nS open D path %s\nD list\n' "$dir" | srv | tail -n +4)
  if [ $point = restructure-source-renamed ]; then
    check "$(printf '  T_Backup\n  _PACK\nok count=2')" "$listing" "$point leaves both tables"
    printf 'engine start\nsession S\nS open D path %s\nD rename _PACK T\nD delete T_Backup\n' "$dir" | srv >/dev/null
  else
    check "$(printf '  T\n  T_Backup\nok count=2')" "$listing" "$point leaves the new table in place"
  fi
  check "ok records=3" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "$point: the rows are there"
  check "$(printf 'ok\nok result=0 read=3 written=3 percent=100 finished=1')" \
    "$(printf 'engine start\nsession S\nS open D path %s\nD pack T K\nK wait\n' "$dir" | srv | tail -n 2)" "$point: a fresh pack"
done

# kill -9 while a pack copies: the table keeps its rows, and a fresh pack
# runs (beside the work table the killed one left); 20 times as often
# under QR_FUZZ_SCALE.
fresh
printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32 Name:ShortString:10 --index ById:Id:unique\n' "$dir" | srv >/dev/null
{ echo Id,Name; seq 1 100000 | sed 's/.*/&,n&/'; } | "$q" table-insert "$dir/T.qr1" >/dev/null
printf 'engine start\nsession S\nS open D path %s\nD pack T K\nK wait\n' "$dir" >pack.txt
kills=1
[ -n "${QR_FUZZ_SCALE:-}" ] && kills=$((20 * QR_FUZZ_SCALE))
for kill in $(seq 1 $kills); do
  "$q" srv pack.txt >/dev/null 2>&1 &
  pid=$!
  sleep 0.$((RANDOM % 9 + 1))
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  check "ok records=100000" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "a killed pack keeps the rows ($kill)"
  check "ok result=0 read=100000 written=100000 percent=100 finished=1" \
    "$(printf 'engine start\nsession S\nS open D path %s\nD pack T K\nK wait\n' "$dir" | srv | tail -n 1)" "a pack after the kill ($kill)"
  check "ok records=100000" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the packed table after the kill ($kill)"
done
exit $fail
