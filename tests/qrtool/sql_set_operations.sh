#!/usr/bin/env bash
# qrtool sql UNION, EXCEPT and INTERSECT [ALL] (rows, their order, Nulls,
# duplicates, derived tables, errors and what a failure inside a transaction
# undoes), and join expressions (result columns and names, merged columns,
# which joins become plain FROM items, their errors).
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

out=$("$q" sql db --create --null NULL -c "CREATE TABLE a (k INT, x VARCHAR(3)); CREATE TABLE b (k INT, y VARCHAR(3)); INSERT INTO a VALUES (1,'a1'), (2,'a2'); INSERT INTO b VALUES (2,'b2'), (3,'b3'); SELECT a.k AS ak, b.k AS bk FROM a FULL JOIN b ON a.k = b.k ORDER BY 1, 2; SELECT k FROM a UNION SELECT k FROM b; SELECT k FROM (SELECT k FROM a UNION ALL SELECT k FROM b) q ORDER BY k" 2>&1); rc=$?
check $'ak,bk\nNULL,3\n1,NULL\n2,2\n\nk\n1\n2\n3\n\nk\n1\n2\n2\n3|0' "$out|$rc" "full join, union, union all as a derived table"

# The merged column of a LEFT join comes from the left table, whose row is
# always there (the wider right column would show NULL for 5).
out=$("$q" sql db --null NULL -c "CREATE TABLE n1 (k INT, v VARCHAR(3)); CREATE TABLE n2 (k BIGINT, w VARCHAR(3)); INSERT INTO n1 VALUES (5,'x'), (6,'y'); INSERT INTO n2 VALUES (6,'q'); SELECT k, v, w FROM n1 LEFT JOIN n2 USING (k) ORDER BY v" 2>&1); rc=$?
check $'k,v,w\n5,x,NULL\n6,y,q|0' "$out|$rc" "left join using: the left column"

# A failing set operation undoes only itself: the transaction goes on and
# its COMMIT keeps the row.
out=$("$q" sql db --continue -c "CREATE TABLE tm (m TEXT); START TRANSACTION; INSERT INTO a VALUES (9,'z'); SELECT m FROM tm EXCEPT SELECT m FROM tm; COMMIT; SELECT k FROM a WHERE k = 9" 2>err); rc=$?
check $'k\n9|qrtool sql: statement 4, line 1: error 15520: All columns participating in an EXCEPT statement must be sortable (m)|1' \
  "$out|$(cat err)|$rc" "a failing EXCEPT inside a transaction"

# The same for a UNION that fails after its rows were copied, in the sort
# that removes duplicates.
out=$("$q" sql db --continue -c "INSERT INTO tm VALUES ('x'); START TRANSACTION; INSERT INTO a VALUES (19,'z'); SELECT m FROM tm UNION SELECT m FROM tm; COMMIT; SELECT k FROM a WHERE k = 19" 2>err); rc=$?
check $'k\n19|qrtool sql: statement 4, line 1: error 15520: QuarlDB: Columns of large object type are not allowed in contexts where ordering is required: m. [no error code]|1' \
  "$out|$(cat err)|$rc" "a UNION failing in its sort inside a transaction"

# Every kind of operand is column-counted, INTERSECT's too.
for op in UNION "EXCEPT ALL" INTERSECT; do
  out=$("$q" sql db -c "SELECT k FROM a $op SELECT k, x FROM a" 2>&1); rc=$?
  check "qrtool sql: statement 1, line 1: error 15521: Column number mismatch in UNION/EXCEPT/INTERCEPT statement:|1" \
    "$(printf '%s' "$out" | sed 's/statement:".*/statement:/')|$rc" "column count of $op"
done

# Operands with repeated rows and Nulls; a DOUBLE column against INT ones.
"$q" sql db -c "CREATE TABLE s1 (v INT, w VARCHAR(3)); CREATE TABLE s2 (v INT, w VARCHAR(3)); CREATE TABLE s3 (d DOUBLE PRECISION, t VARCHAR(5)); INSERT INTO s1 VALUES (1,'a'), (1,'a'), (2,'b'), (NULL,'n'), (NULL,'n'), (3,NULL); INSERT INTO s2 VALUES (1,'a'), (NULL,'n'), (4,'d'), (3,NULL); INSERT INTO s3 VALUES (1.0,'A'), (2.5,'a'), (NULL,'b')" >/dev/null

# query | expected output (CSV, Null shown as N, rows joined by ";").
cases=(
  # UNION: sorted, Nulls first, duplicates gone also from earlier operands.
  "SELECT v FROM s1 UNION SELECT v FROM s1|v;N;1;2;3"
  "SELECT v FROM s2 UNION ALL SELECT v FROM s2|v;1;N;4;3;1;N;4;3"
  "SELECT v FROM s1 UNION ALL SELECT v FROM s2 UNION SELECT v FROM s2|v;N;1;2;3;4"
  "SELECT v, w FROM s1 UNION SELECT v, w FROM s2|v,w;N,n;1,a;2,b;3,N;4,d"
  "SELECT d FROM s3 UNION SELECT v FROM s1|d;N;1;2;2.5;3"
  "SELECT v, v - 2 AS w FROM s1 UNION SELECT -v, v FROM s2|v,w;N,N;-4,4;-3,3;-1,1;1,-1;2,0;3,1"
  # EXCEPT removes every matched row and keeps the rest in order, repeats
  # included; EXCEPT ALL cancels one row per row of the term.
  "SELECT v FROM s1 EXCEPT SELECT v FROM s2|v;2"
  "SELECT v FROM s1 EXCEPT ALL SELECT v FROM s2|v;1;2;N"
  "SELECT v FROM s1 EXCEPT SELECT v FROM s2 WHERE v > 3|v;1;1;2;N;N;3"
  "SELECT v, w FROM s1 EXCEPT SELECT v, w FROM s2|v,w;2,b"
  "SELECT w FROM s1 EXCEPT ALL SELECT t FROM s3|w;a;n;n;N"
  # INTERSECT: the de-duplicated rows in sorted order; INTERSECT ALL pairs
  # rows and keeps the first operand's order.
  "SELECT v FROM s1 INTERSECT SELECT v FROM s2|v;N;1;3"
  "SELECT v FROM s1 INTERSECT ALL SELECT v FROM s2|v;1;N;3"
  "SELECT v FROM s1 INTERSECT ALL SELECT v FROM s1|v;1;1;2;N;N;3"
  "SELECT v FROM s1 INTERSECT SELECT d FROM s3|v;N;1"
  "SELECT w FROM s1 INTERSECT SELECT t FROM s3|w;a;b"
  # Left to right, INTERSECT first.
  "SELECT v FROM s1 EXCEPT SELECT v FROM s2 INTERSECT SELECT v FROM s1|v;2"
  "SELECT v FROM s2 UNION ALL SELECT v FROM s2 EXCEPT ALL SELECT v FROM s1|v;4;4;3"
  # As derived tables.
  "SELECT q.v FROM (SELECT v FROM s1 EXCEPT ALL SELECT v FROM s2) q WHERE q.v IS NOT NULL|v;1;2"
  "SELECT s2.w, q.n FROM s2, (SELECT v AS n FROM s1 INTERSECT SELECT v FROM s2) q WHERE s2.v = q.n ORDER BY 2|w,n;a,1;N,3"
  "SELECT c FROM (SELECT v FROM s1 UNION SELECT v FROM s2) q (c) WHERE c > 2|c;3;4"
  "SELECT q.v, s2.w FROM (SELECT v FROM s1 UNION SELECT v FROM s2) q LEFT JOIN s2 ON q.v = s2.v ORDER BY 1|v,w;N,N;1,a;2,N;3,N;4,d"
  "SELECT v, w FROM (SELECT v FROM s1 INTERSECT SELECT v FROM s2) q JOIN s2 USING (v)|v,w;1,a;3,N"
)
check_sql_rows "${cases[@]}"

errors=(
  'SELECT v INTO zz FROM s1 UNION SELECT v FROM s2|"INTO" cannot be used in this context'
)
check_sql_errors "${errors[@]}"
out=$("$q" sql db -c "SELECT v FROM (SELECT v FROM s1 UNION SELECT v FROM s2)" 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15521: Correlation name for subquery expected:\rSELECT  v FROM s1 UNION SELECT  v FROM s2|1' \
  "$out|$rc" "a derived table of set operations needs a name"

# A locale whose key does not tell 'e', 'é' and 'E' apart sorts them as
# ties, in the order they came: a repeated 'e' is still a duplicate though
# another text stands between the two.
"$q" sql db -c "CREATE TABLE lc (t VARCHAR(5) LOCALE 1036 IGNORE NONSPACE IGNORE WIDTH); INSERT INTO lc VALUES ('e'), ('é'), ('e'), ('E')" >/dev/null
cases=(
  "SELECT t FROM lc ORDER BY t|t;e;é;e;E"
  "SELECT t FROM lc UNION SELECT t FROM lc|t;e;é;E"
  "SELECT t FROM lc WHERE t <> 'E' UNION SELECT t FROM lc WHERE t = 'E'|t;e;é;E"
  "SELECT t FROM lc INTERSECT SELECT t FROM lc|t;e;é;E"
  "SELECT t FROM lc INTERSECT ALL SELECT t FROM lc WHERE t = 'e'|t;e;e"
  "SELECT t FROM lc EXCEPT SELECT t FROM lc WHERE t = 'E'|t;e;é;e"
)
check_sql_rows "${cases[@]}"

# Joins.  t (id, x, s), u (id, x, z); e has no column in common with t.
"$q" sql db -c "CREATE TABLE t (id INT, x INT, s VARCHAR(3)); CREATE TABLE u (id INT, x INT, z VARCHAR(3)); CREATE TABLE e (q INT); INSERT INTO t VALUES (1,10,'p'), (2,20,'q'); INSERT INTO u VALUES (1,11,'r'), (3,33,'s'); INSERT INTO e VALUES (7), (8)" >/dev/null
cases=(
  # NATURAL without a common column is a cross join.
  "SELECT * FROM t NATURAL JOIN e ORDER BY id, q|id,x,s,q;1,10,p,7;1,10,p,8;2,20,q,7;2,20,q,8"
  # USING and NATURAL: the merged columns first, then each side's others;
  # a right column whose name is taken gets _2.
  "SELECT * FROM t JOIN u USING (id)|id,x,s,x_2,z;1,10,p,11,r"
  "SELECT * FROM u NATURAL LEFT JOIN t ORDER BY id|id,x,z,s;1,11,r,N;3,33,s,N"
  # An ON join that stays a join names the right column after its table.
  "SELECT * FROM t LEFT JOIN u ON t.id = u.id ORDER BY 1|id,x,s,u.id,u.x,z;1,10,p,1,11,r;2,20,q,N,N,N"
  "SELECT * FROM t LEFT JOIN u v ON t.id = v.id ORDER BY 1|id,x,s,v.id,v.x,z;1,10,p,1,11,r;2,20,q,N,N,N"
  # table.* names the columns as the table does.
  "SELECT u.* FROM t LEFT JOIN u ON t.id = u.id ORDER BY 1|id,x,z;N,N,N;1,11,r"
  "SELECT t.*, u.* FROM t LEFT JOIN u ON t.id = u.id ORDER BY 1|id,x,s,id_2,x_2,z;1,10,p,1,11,r;2,20,q,N,N,N"
  # A flattened join lists both tables' columns as FROM t, u does.
  "SELECT * FROM t JOIN u ON t.id = u.id AND u.x > 0|id,x,s,id_2,x_2,z;1,10,p,1,11,r"
  "SELECT t.id, e.q FROM t CROSS JOIN e WHERE e.q = 8 ORDER BY 1|id,q;1,8;2,8"
  "SELECT * FROM e, t JOIN u ON t.id = u.id|q,id,x,s,id_2,x_2,z;7,1,10,p,1,11,r;8,1,10,p,1,11,r"
  "SELECT t.id FROM t JOIN u ON t.id = u.id OR u.id = 3 ORDER BY 1|id;1;1;2"
  # FULL USING: the merged column is whichever side is there.
  "SELECT id, s, z FROM t FULL JOIN u USING (id) ORDER BY id|id,s,z;1,p,r;2,q,N;3,N,s"
  "SELECT id FROM t RIGHT JOIN u USING (id) ORDER BY id|id;1;3"
  # With aliases a table joins itself.
  "SELECT a.id, b.x FROM t a JOIN t b ON a.id = b.id ORDER BY 1|id,x;1,10;2,20"
)
check_sql_rows "${cases[@]}"

errors=(
  # A flattened join resolves like FROM t, u; one that stays a join refuses
  # the select item itself.
  'SELECT x FROM t JOIN u ON t.id = u.id|Ambiguous column reference:"x" - member of u and t  at line 1, pos 8'
  'SELECT * FROM t JOIN t ON t.id = t.id|Ambiguous table reference: t'
  'SELECT * FROM t LEFT JOIN t ON t.id = t.id|Ambiguous table reference:t at line 1, pos 27'
  'SELECT * FROM t JOIN u USING (q)|Unknown column: t.q'
  'SELECT * FROM t JOIN u|ON or USING clause expected'
)
check_sql_errors "${errors[@]}"
out=$("$q" sql db -c "SELECT t.id FROM t NATURAL JOIN u" 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15521: Error in statement: Unable to resolve the identifier "t"."id" at line 1, pos 10|1' \
  "$out|$rc" "a merged column has no qualifier"
for item in t.id v.id; do
  out=$("$q" sql db -c "SELECT $item FROM t JOIN u v USING (id)" 2>&1); rc=$?
  check "qrtool sql: statement 1, line 1: error 15521: Qualified selection reference of field used in using clause is not allowed ($item)!|1" \
    "$out|$rc" "a USING column named through a table: $item"
done
out=$("$q" sql db -c "SELECT x FROM t LEFT JOIN u ON t.id = u.id" 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15521: Ambiguous column reference in selection list: Field "x" in (  x)|1' \
  "$out|$rc" "a select item both sides of an outer join have"

# One pass over each operand: two 20,000-row operands that overlap by half.
{
  printf 'CREATE TABLE x (v INT); CREATE TABLE y (v INT);\nINSERT INTO x VALUES '
  seq 1 20000 | sed 's/.*/(&)/' | paste -sd, -
  printf ';\nINSERT INTO y VALUES '
  seq 10001 30000 | sed 's/.*/(&)/' | paste -sd, -
  printf ';\n'
  for op in EXCEPT "EXCEPT ALL" INTERSECT "INTERSECT ALL"; do
    printf 'SELECT v FROM (SELECT v FROM x %s SELECT v FROM y) q;\n' "$op"
  done
} >big.sql
out=$("$q" sql big --create -f big.sql 2>&1); rc=$?
check "40004|0" "$(printf '%s\n' "$out" | grep -c .)|$rc" "four results of 10,000 rows each"
# Each result: its first and its last row.
check "1-10000 1-10000 10001-20000 10001-20000" \
  "$(printf '%s\n' "$out" | awk 'BEGIN{RS=""} {print $2 "-" $NF}' | paste -sd' ' -)" "which rows"

exit $fail
