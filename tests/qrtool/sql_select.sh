#!/usr/bin/env bash
# qrtool sql SELECT over one table: the select list and its names, star
# expansion, WHERE, DISTINCT, ORDER BY with its null orders, TOP forms and
# the binding errors; where the SQL is common, the same answers as SQLite.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir db
"$q" table-create db/emp.qr1 id:Int32 name:ShortString:10 salary:Int32 --index pk:id:unique >/dev/null
printf 'id,name,salary\n1,ann,3000\n2,bob,NULL\n3,cid,2500\n' | "$q" table-insert db/emp.qr1 >/dev/null

out=$("$q" sql db --null NULL -c "SELECT name, salary FROM emp ORDER BY salary DESC; SELECT TOP 1, 2 name FROM emp ORDER BY id" 2>&1); rc=$?
check $'name,salary\nbob,NULL\nann,3000\ncid,2500\n\nname\nbob|0' "$out|$rc" "nulls first descending; TOP with a start"
out=$("$q" sql db -c "SELECT zz FROM emp" 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15521: Error in statement: Unable to resolve the identifier "zz" at line 1, pos 8|1' \
  "$out|$rc" "a select-list column no table has"
out=$("$q" sql db --format column -c "SELECT id, name FROM emp ORDER BY id" 2>&1)
check $'id  name\n--  ----\n 1  ann\n 2  bob\n 3  cid\n(3 rows)' "$out" "column format"
out=$("$q" sql db -c "SELECT name FROM emp WHERE id = 1;"$'\n'"SELECT zz FROM emp" 2>&1); rc=$?
check $'name\nann\nqrtool sql: statement 2, line 2: error 15521: Error in statement: Unable to resolve the identifier "zz" at line 2, pos 8|1' \
  "$out|$rc" "positions of a later statement"
out=$("$q" sql db --format column -c 'SELECT * FROM "#DUMMY"' 2>&1)
check $'#DUMMY\n------\nNULL\n(1 row)' "$out" "a meta-table"

# A table with repeated rows, Nulls in a key column and in a text column.
"$q" table-create db/t.qr1 a:Int32 b:Int32 s:ShortString:10 >/dev/null
printf 'a,b,s\n1,10,x\n2,NULL,y\n3,30,x\n4,5,NULL\n5,30,zz\n2,NULL,y\n' | "$q" table-insert db/t.qr1 >/dev/null

# query | expected output (CSV, Null shown as N, rows joined by ";").
cases=(
  "SELECT a, b FROM t WHERE a > 1|a,b;2,N;3,30;4,5;5,30;2,N"
  "SELECT * FROM t WHERE a = 4|a,b,s;4,5,N"
  "SELECT *, x.* FROM t x WHERE a = 1|a,b,s,a_2,b_2,s_2;1,10,x,1,10,x"
  "SELECT x.a, x.s AS a FROM t AS x WHERE x.s LIKE 'z%' OR x.a IN (1, 4)|a,a_2;1,x;4,N;5,zz"
  "SELECT a + b AS c, CASE WHEN b IS NULL THEN 'n' ELSE s END, COALESCE(b, -1) FROM t ORDER BY a|c,EXPR,EXPR_2;11,x,10;N,n,-1;N,n,-1;33,x,30;9,N,5;35,zz,30"
  "SELECT a FROM t WHERE 1 = 0|a"
  "SELECT DISTINCT b, s FROM t ORDER BY b|b,s;N,y;5,N;10,x;30,x;30,zz"
  "SELECT DISTINCT s FROM t ORDER BY s DESC|s;N;zz;y;x"
  "SELECT a FROM t ORDER BY b DESC, a|a;2;2;3;5;1;4"
  "SELECT a FROM t ORDER BY b NULLS LAST, a|a;4;1;3;5;2;2"
  "SELECT a, b FROM t ORDER BY b NO NULLS, a|a,b;4,5;1,10;3,30;5,30"
  "SELECT a FROM t ORDER BY b NULLS ONLY|a;2;2"
  "SELECT a FROM t ORDER BY s, b DESC, a|a;4;3;1;2;2;5"
  "SELECT a, b FROM t WHERE b BETWEEN 6 AND 30 AND s IS NOT NULL ORDER BY 2, 1|a,b;1,10;3,30;5,30"
  "SELECT TOP 2 a FROM t ORDER BY a DESC|a;5;4"
  "SELECT TOP 2, 5 a FROM t ORDER BY a|a;4;5"
  "SELECT TOP 2, 9 a FROM t ORDER BY a|a"
  "SELECT TOP 0 a FROM t|a"
  "SELECT TOP 50 PERCENT a FROM t ORDER BY a|a;1;2;2"
  "SELECT TOP 99 PERCENT a FROM t ORDER BY a|a;1;2;2;3;4"
  "SELECT DISTINCT TOP 2, 2 b FROM t ORDER BY b|b;5;10"
  "SELECT DISTINCT s FROM t x ORDER BY x.s DESC|s;N;zz;y;x"
  "SELECT a FROM t x ORDER BY x.b DESC, x.a|a;2;2;3;5;1;4"
)
check_sql_rows "${cases[@]}"

# A taken name of 128 characters keeps its length with the suffix.
long=$(printf 'n%.0s' $(seq 128))
out=$("$q" sql db -c "SELECT a AS $long, b AS $long, a > 1 FROM t WHERE a = 1" 2>&1)
check "$long,${long:0:126}_2,EXPR;1,10,FALSE;" "$(printf '%s\n' "$out" | tr '\n' ';')" "suffixed names at 128 characters"
# With --batch only the last result set shows.
out=$("$q" sql db --batch -c "SELECT a FROM t; SELECT b FROM t WHERE a = 1" 2>&1)
check $'b\n10' "$out" "two queries in one batch"

# query | the error message after "Error in statement: ".
errors=(
  'SELECT y.a FROM t x|Unable to resolve the identifier "y"."a" at line 1, pos 10'
  'SELECT t.a FROM t x|Unable to resolve the identifier "t"."a" at line 1, pos 10'
  'SELECT a FROM t WHERE zz > 1|Unable to resolve the identifier "zz" at line 1, pos 23'
  'SELECT a FROM t ORDER BY 2|Column index in ORDER BY out of range: 2'
  'SELECT a FROM t ORDER BY 0|Column index in ORDER BY out of range: 0'
  'SELECT a FROM t ORDER BY zz|Unable to resolve the identifier "zz"'
  'SELECT DISTINCT a FROM t ORDER BY b|For DISTINCT queries, ORDER BY can list only items present in the selection list'
  'SELECT a FROM nosuch|Unable to open table: "nosuch"'
  'SELECT * FROM t ORDER BY emp.a|Unable to resolve the identifier "emp"."a"'
  'SELECT a FROM t x ORDER BY t.b|Unable to resolve the identifier "t"."b"'
  'SELECT b FROM t GROUP BY a|Column references must either be in aggregate functions or grouped on: "b"'
)
check_sql_errors "${errors[@]}"

# The same rows as SQLite where the SQL is common and the order total (the
# peer names expression columns otherwise).
# A comparison implied through a column equality moves its value beside the
# other column; CASE's strict type rule there must not fail a statement
# whose written comparisons pass.
out=$("$q" sql db -c "CREATE TABLE fl (a FLOAT, b FLOAT); INSERT INTO fl VALUES (1.5, 1.5), (2.5, 2.5); SELECT x.a FROM fl x, fl y WHERE x.a = y.b AND CASE WHEN 1 > 0 THEN 2.5 ELSE 1.5 END = y.b" 2>&1)
check $'a\n2.5' "$out" "an implied comparison is not type-checked against the other column"

if command -v sqlite3 >/dev/null; then
  sqlite3 peer.db "CREATE TABLE t (a INT, b INT, s VARCHAR(10));
    INSERT INTO t VALUES (1,10,'x'),(2,NULL,'y'),(3,30,'x'),(4,5,NULL),(5,30,'zz'),(2,NULL,'y');"
  # ours | the peer's spelling, when it differs.
  common=(
    "SELECT a, b, s FROM t WHERE a * 2 - 1 > 3 ORDER BY a, b"
    "SELECT a, s FROM t WHERE NOT (b > 6) OR s = 'y' ORDER BY a, s"
    "SELECT b, a FROM t WHERE s IS NULL OR b IN (5, 10) ORDER BY 1, 2"
    "SELECT DISTINCT b FROM t WHERE a <> 3 ORDER BY b DESC|SELECT DISTINCT b FROM t WHERE a <> 3 ORDER BY b DESC NULLS FIRST"
    "SELECT a, NULLIF(b, 30), COALESCE(s, 'q') FROM t ORDER BY a, 2"
    "SELECT TOP 3, 2 a, s FROM t ORDER BY a DESC, s|SELECT a, s FROM t ORDER BY a DESC, s LIMIT 3 OFFSET 1"
  )
  check_sql_peer "${common[@]}"
fi
exit $fail
