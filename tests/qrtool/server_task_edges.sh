#!/usr/bin/env bash
# qrtool srv table maintenance at its edges: the work and backup names a swap
# takes when the plain ones are in use, the refusals that build no work
# table, a recovery over tables of its names, cancels of long tasks (the
# table as before, or wholly changed when the cancel came too late, and no
# work table either way), and references whose actions clear, set defaults
# or cannot work.  Under QR_FUZZ_SCALE the cancels run 20 times as often.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

fresh() { rm -rf "$tmp/d" "$tmp/e" && mkdir "$tmp/d" "$tmp/e" && dir=$(cd "$tmp/d" && pwd -P) && other=$(cd "$tmp/e" && pwd -P); }
head3() { printf 'engine start\nsession S\nS open D path %s\n' "$dir"; }
# T (Id, Name; unique ById, ByName) with three rows.
table() {
  printf 'D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique --index ByName:Name\nD cursor C T\n'
  printf 'C insert 1,a\nC insert 2,b\nC insert 3,b\nclose C\n'
}
verify() { "$q" table-verify "$dir/$1.qr1" | tail -n 1 | sed 's/ blocks=.*//'; }

# A session closed while its reindex runs: the task stops before the
# session's objects go, every time.
for run in $(seq 10); do
  fresh
  got=$({ head3; printf 'D build T Id:Int32 Name:ShortString:10\nD reindex T #0 K\nclose S\necho after\n'; } | srv - 2>&1)
  rc=$?
  check "0 ok after" "$rc $(printf '%s\n' "$got" | tail -n 2 | tr '\n' ' ' | sed 's/ $//')" "close S under its reindex, run $run"
done

# Names in use: the work table takes "_PACK2" and the backup "T_Backup1"
# (seen when the process stops between the two renames); a whole pack
# removes only its own backup.
for crash in restructure-source-renamed none; do
  fresh
  { head3; table; printf 'D build _PACK X:Int32\nD build _PACK1 X:Int32\nD build T_Backup X:Int32\nD pack T K\nK wait\n'; } |
    QR_CRASH_AT=$crash srv >/dev/null 2>&1
  listing=$({ head3; printf 'D list\n'; } | srv | tail -n +4)
  if [ $crash = none ]; then
    check "$(printf '  T\n  T_Backup\n  _PACK\n  _PACK1\nok count=4')" "$listing" "a pack beside taken names"
  else
    check "$(printf '  T_Backup\n  T_Backup1\n  _PACK\n  _PACK1\n  _PACK2\nok count=5')" "$listing" "the names a pack takes"
  fi
done

# Each case: the commands after the table is made, and what they print.
# Another session's cursor keeps restructure and pack away before any work
# table is built; a backup into another session's database is refused; an
# index by number 0 (the sequential one) rebuilds; a recovery replaces the
# tables named after it, whatever their layout.
cases=(
  "another session's cursor|session S2
S2 open E path DIR
E cursor X T
D restructure T K Id:Int64 Name:ShortString:10
D pack T K
D list|ok
ok path=DIR/
ok index=0
error=10253 Object cannot be opened for exclusive use.
error=10253 Object cannot be opened for exclusive use.
  T
ok count=1"
  "another session's database|session S2
S2 open E path OTHER
D backup T E K|ok
ok path=OTHER/
error=10760 Objects are not owned by the same session."
  "index number 0|D reindex T #0 K
K wait|ok
ok result=0 read=3 written=3 percent=100 finished=1"
  "recovery over its own names|D build T_Recovered Q:Int16
D build T_Failed Q:Int16
D cursor Z T_Recovered
Z insert 7
close Z
D recover T K
K wait
close K
D cursor R T_Recovered
R scan
D cursor F T_Failed
F scan|ok
ok
ok index=0
ok
ok
ok
ok result=0 read=7 written=6 percent=100 finished=1
ok
ok index=0
  Id,Name
  1,a
  2,b
  3,b
ok count=3
ok index=0
  Id,Name
ok count=0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' name commands expect <<<"$c"
  expect=${expect%$'\n'}
  fresh
  commands=${commands//DIR/$dir}
  commands=${commands//OTHER/$other}
  expect=${expect//DIR/$dir}
  expect=${expect//OTHER/$other}
  check "$expect" "$({ head3; table; echo "$commands"; } | srv | tail -n +10)" "$name"
  check "ok records=3" "$(verify T)" "$name: the table is sound"
done

# Cancels of long tasks, sent up to 80 ms after each started: the task ends
# with 13062 and the table is as it was, or (a cancel that came during the
# swap) with 0 and the new layout; no work table is left once the task is
# freed, and the table is sound.
fresh
{ head3; printf 'D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique --index ByName:Name\n'; } | srv >/dev/null
{ echo Id,Name; seq 1 20000 | sed 's/.*/&,n&/'; } | "$q" table-insert "$dir/T.qr1" >/dev/null
runs=2
[ -n "${QR_FUZZ_SCALE:-}" ] && runs=$((20 * QR_FUZZ_SCALE))
width=Int32
for run in $(seq 1 "$runs"); do
  [ $width = Int32 ] && next=Int64 || next=Int32
  for task in "restructure T K Id:$next Name:ShortString:10 --index ById:Id:unique --index ByName:Name" \
    "reindex T ByName K" "pack T K"; do
    out=$({ head3; printf 'D %s\nsleep %d\nK cancel\nK wait\nclose K\nD list\nD dict T\n' "$task" $((RANDOM % 80)); } |
      srv | tail -n +4)
    result=$(echo "$out" | sed -n 4p | sed 's/^ok result=\([0-9]*\).*/\1/')
    case "$result" in 0 | 13062) ;; *) echo "FAIL cancel of $task (run $run): $(echo "$out" | sed -n 4p)"; fail=1 ;; esac
    check "$(printf '  T\nok count=1')" "$(echo "$out" | sed -n 6,7p)" "no work table after a cancelled ${task%% *} (run $run)"
    now=$(echo "$out" | grep 'field Id:' | sed 's/.*Id://')
    if [ "${task%% *}" = restructure ] && [ "$result" = 0 ]; then
      check "$next" "$now" "a restructure that ended changed the table (run $run)"
      width=$next
    else
      check "$width" "$now" "a cancelled ${task%% *} left the table (run $run)"
    fi
    check "ok records=20000" "$(verify T)" "the table after a cancelled ${task%% *} (run $run)"
  done
done

# References: sources that outnumber the target index's key fields fail on
# first use with 10004; a master key change clears the details' keys
# (clear-modify) and a master delete sets them to their default
# (default-delete), each detail visited once.
fresh
check "$(printf 'error=10004 The reference descriptor has more fields than the target index.\nok count=0\nok\nok\nok\nok\nok\nok index=1\nok\nok 1,x\nok\nok\nok 2,y\nok\nok\n  N,A\n  10,NULL\n  11,NULL\n  12,9\nok count=3')" \
  "$({ head3; cat <<EOF; } | srv | tail -n +11
D build M Id:Int32 Sub:Int32 --index ById:Id:unique
D build Dt N:Int32 A:Int32 B:Int32 --index ByA:A --ref R:A+B>M.ById:required
D cursor Cd Dt
D build Dt2 N:Int32 A:Int32 --index ByA:A --default A=9
D build M2 Id:Int32 Name:ShortString:5 --index ById:Id:unique --ref Cm:Id>Dt2.ByA:clear-modify+default-delete
D cursor C2 Dt2
D cursor Cm M2
Cd insert 1,1,1
Cd count
Cm insert 1,x
Cm insert 2,y
C2 insert 10,1
C2 insert 11,1
C2 insert 12,2
Cm index ById
Cm find equal-first 1
Cm next
Cm modify Id=5
Cm find equal-first 2
Cm next
Cm delete
C2 first
C2 scan
EOF
)" "references that clear, set defaults or cannot work"

exit $fail
