#!/usr/bin/env bash
# qrtool contract-run --via com: and com:NAME: the remote engine over the
# object-interface transports to the in-memory engine of the same process.
# One script over sessions, aliases, options, transactions, tables, records,
# BLOBs and streams prints the same bytes as with memory:; a refused login
# keeps its code; registered servers are found by name, letter case
# ignored, and a name nobody registered gives 11278.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

cat >"$tmp/script" <<'SCRIPT'
session S user=alice password=pw timeout=5000
S alias-add Other /mem/other
S alias-list
S alias-path work
S alias-path Nowhere
S alias-mod Other Renamed /mem/renamed
S alias-del Renamed
S password-add secret
S password-remove secret
S ctx X timeout=500
S open D Name Work
S open Bad Name Nowhere
D start
D level
D rollback
D commit
D option-set Color blue
D option-get color
D option-list
D timeout 2500
D build T Id:Int32 Name:ShortString:8 --index ById:Id:unique
D list
D exists T
D cursor C T
C index ById
C insert 1,Alice
C get
C bookmark B
C insert 3,Carol
C insert 2,Bob
C insert 2,Twice
C first
C next
C next
C goto B
C get
C find equal-first 3
C seek 9
C range from=2 to=3
C first
C scan
C range-reset
C modify Name=Albert
C get
C dup C2 ro
C2 first
C delete
C count
C lock-table write
C unlock-table all
close C2
close C
D build L Id:Int32 Data:Blob
D cursor L L
L blob-create 1
L blob-write 1 last 0 hello
L blob-read 1 last 0 10
L blob-len 1 last
L stream-write Notes "hello there"
L stream-list
L stream-read Notes
close L
X start
S open E Path /mem/e ctx=X
E level
X commit
close E
D rename T T2
D delete T2
D exists T2
close D
close S
session R user=alice password=wrong
session A user=alice password=pw
close A
SCRIPT

users=(--alias Work=/mem/work --user alice=pw)
run memory "$tmp/script" --via memory: "${users[@]}"
run com "$tmp/script" --via com: "${users[@]}"
run registered "$tmp/script" --via com:pay --com-server Pay "${users[@]}"
same memory com
same memory registered
# The script reached the engine: rows, a BLOB, and the refused login.
for line in 'ok 1,Alice' '  3,Carol' 'ok length=5' 'ok data=hello'; do
  grep -q -x -F "$line" "$tmp/com" || { echo "FAIL com: no line \"$line\""; fail=1; }
done
grep -q -x 'error=10036 Unknown user name or password.' "$tmp/com" || { echo "FAIL com: the wrong password was not refused with 10036"; fail=1; }
grep -q '^error=9729 Key violation\.' "$tmp/com" || { echo "FAIL com: a second key 2 was not refused"; fail=1; }

# An index added and a table restructured through the pair: the same bytes
# as in process, the record copied.
reshape_script "$tmp/reshape"
run reshape-memory "$tmp/reshape" --via memory: --alias Work=/mem/work
run reshape-com "$tmp/reshape" --via com: --alias Work=/mem/work
same reshape-memory reshape-com
grep -q -x -F 'ok result=0 read=1 written=1 percent=100 finished=1' "$tmp/reshape-com" ||
  { echo "FAIL com: the restructure copied no record: $(cat "$tmp/reshape-com")"; fail=1; }

# Registered servers: found by name whatever its case; nobody under another.
echo 'session S' >"$tmp/one"
for n in pay PAY Pay; do
  expect "com:$n" "ok" "$("$q" contract-run --via "com:$n" --com-server Pay "$tmp/one" 2>&1)"
done
expect "com:nope" "qrtool: contract-run: 11278 Cannot locate or connect to network server." \
  "$("$q" contract-run --via com:nope --com-server Pay "$tmp/one" 2>&1)"
"$q" contract-run --via com:nope --com-server Pay "$tmp/one" >/dev/null 2>&1
expect "com:nope exit" "1" "$?"

# Usage: the server name goes with com:NAME only.
for args in "--via com:pay" "--via com: --com-server Pay" "--via memory: --com-server Pay"; do
  # shellcheck disable=SC2086
  "$q" contract-run $args "$tmp/one" >/dev/null 2>&1
  expect "usage $args" "2" "$?"
done
exit $fail
