#!/usr/bin/env bash
# qrtool contract-run with statements and tasks: one script over prepared
# statements, direct execution, their result cursors, statement options and
# time-outs, and the tasks of counts and table operations prints the same
# bytes with the memory engine in this process and through tcp:// to serve
# --engine memory; the server engine, with the SQL engine attached, answers
# the same in this process and through tcp:// to serve --engine server, its
# execution replies byte for byte.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

printf 'select * from T' >"$tmp/query.sql"
cat >"$tmp/script" <<SCRIPT
session S timeout=5000
S open D Name Work
D build T Id:Int32 Name:ShortString:8 --index ById:Id:unique
D cursor C T
C insert 1,Alice
C insert 2,Bob
D statement Q
Q option-set Colour blue
Q option-get colour
Q timeout 7000
Q exec R0
Q prepare "SELECT * FROM T"
Q exec R rw
R first
R scan
R insert 3,Carol
C count
Q prepare "commit work"
Q exec R1
Q prepare "select * from Missing"
Q exec R2
Q prepare @$tmp/query.sql
Q exec R3
R3 first
R3 next
R3 insert 4,Dora
close R3
close Q
D exec-direct X "select * from T"
X scan
D exec-direct Y "nothing to return"
D exec-direct Z "select * from Nope"
D exec-direct W "SELECT Name FROM T WHERE Id = 1"
close C
close S
SCRIPT
# Tasks of counts and table operations, and statements on an engine that may
# have no SQL engine: the same output in and out of process on both engines.
cat >"$tmp/tasks" <<'SCRIPT'
session S timeout=5000
S open D Name Work
D build T Id:Int32 Name:ShortString:8 --index ById:Id:unique
D cursor C T
C insert 1,Alice
C insert 2,Bob
C count-async 0 K
K wait
K status
close K
close C
D pack T P
P wait
close P
D statement Q
D exec-direct X "select * from T"
Q prepare "SET PASSWORDS ADD 'p'"
Q exec R reply
Q prepare "SET PASSWORDS; COMMIT"
Q exec R reply
close S
SCRIPT

fresh; run memory "$tmp/script" --via memory: --alias "Work=$tmp/work"
fresh; serve memory; run tcp-memory "$tmp/script" --via "$via"; stop
fresh; run local "$tmp/tasks" --via local: --alias "Work=$tmp/work"
fresh; serve server; run tcp-server "$tmp/tasks" --via "$via"; stop
fresh; run tasks-memory "$tmp/tasks" --via memory: --alias "Work=$tmp/work"
fresh; serve memory; run tasks-tcp-memory "$tmp/tasks" --via "$via"; stop
same memory tcp-memory
same local tcp-server
same tasks-memory tasks-tcp-memory
# What the memory engine's statements must have answered: the option and
# time-out reach the statement, an execution before a prepare is refused,
# result cursors read and write the table, a text naming no table yields no
# cursor and one naming a missing table fails at its execution; any other
# query is refused plainly: it needs the server engine.
for line in 'ok value=blue' 'error=12289 Capability not supported.' 'ok cursor=1' 'ok cursor=0' '  3,Carol' \
  'ok count=3' 'ok 1,Alice' 'error=10024 Table does not exist.' 'ok stage=4 cursor=1' 'ok stage=4 cursor=0' \
  '  4,Dora' 'error=12289 SQL statements need the server engine: the in-memory engine answers only SELECT * FROM NAME'; do
  grep -q -x -F "$line" "$tmp/memory" || { echo "FAIL memory: no line \"$line\""; fail=1; }
done
grep -q -x -F 'ok finished=1 result=0 total=2 read=2 written=2 percent=100' "$tmp/local" ||
  { echo "FAIL local: the count task's status"; fail=1; }
# The SQL engine's reply without a cursor: rows affected, rows read, no
# plan-log lines; a statement that raises fails as 15521.
grep -q -x -F 'ok cursor=0 reply=000000000000000000000000' "$tmp/local" ||
  { echo "FAIL local: no reply without cursor"; fail=1; }
grep -q -x 'error=15521 .*No explicit transaction is currently in progress' "$tmp/local" ||
  { echo "FAIL local: no statement error"; fail=1; }
exit $fail
