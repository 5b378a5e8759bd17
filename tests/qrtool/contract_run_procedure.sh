#!/usr/bin/env bash
# qrtool contract-run with a stored procedure prepared by its name (statement
# kind 1): IN, OUT and INOUT parameters set and read back after each
# execution, a result set its body returns, and the refusals (no such
# procedure, a function's name, more values than parameters, an execution
# of nothing prepared), the same in this process and through tcp:// to
# serve --engine server.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

cat >"$tmp/script" <<'SCRIPT'
session S timeout=5000
S open D Name Work
D exec-direct X "CREATE TABLE t (id INT, amount NUMERIC(10,2))"
D exec-direct X "CREATE PROCEDURE addrow(IN k INT, IN a NUMERIC(10,2), OUT n INT, INOUT total NUMERIC(12,2)) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (k, a); SET n = (SELECT COUNT(*) FROM t); SET total = total + a; END"
D exec-direct X "CREATE PROCEDURE atleast(IN m INT) READS SQL DATA BEGIN SELECT id, amount FROM t WHERE id >= m ORDER BY id; END"
D exec-direct X "CREATE FUNCTION twice(v INT) RETURNS INT RETURN v * 2"
D statement P
P exec R
P prepare-proc addrow
P params in:Int32=1 in:Double=2.5 out:Int32 inout:Double=10.25
P exec R
P get-params in:Int32 in:Double out:Int32 inout:Double
P params in:Int32=2 in:Double=-0.75 out:Int32 inout:Double=1
P exec R
P get-params in:Int32 in:Double out:Int32 inout:Double
P params in:Int32=1 in:Int32=1 in:Int32=1 in:Int32=1 in:Int32=1
P prepare-proc " atleast "
P params in:Int32=2
P exec R
R scan
close R
P prepare-proc nosuch
P exec R
P prepare-proc twice
close S
SCRIPT

fresh; run local "$tmp/script" --via local: --alias "Work=$tmp/work"
fresh; serve server; run tcp "$tmp/script" --via "$via"; stop
same local tcp
# After the session and the open: the four definitions, then the calls.
expect "the procedure's calls" "$(printf '%s\n' 'ok stage=4 cursor=0' 'ok stage=4 cursor=0' 'ok stage=4 cursor=0' \
  'ok stage=4 cursor=0' 'ok' 'error=10756 Operation not applicable.' 'ok' 'ok' 'ok cursor=0' 'ok p3=1 p4=12.75' 'ok' \
  'ok cursor=0' 'ok p3=2 p4=0.25' 'error=9986 Invalid parameter.' 'ok' 'ok' 'ok cursor=1' '  id,amount' '  2,-0.75' \
  'ok count=1' 'ok' 'error=8712 A stored procedure with the name nosuch does not exist' \
  'error=10756 Operation not applicable.' 'error=8712 A stored procedure with the name twice does not exist' 'ok')" \
  "$(tail -n +3 "$tmp/local")"
exit $fail
