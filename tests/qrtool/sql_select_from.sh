#!/usr/bin/env bash
# qrtool sql SELECT over several FROM items: nested loops with the WHERE
# condition, joins of every kind with their outer rows, derived tables,
# star expansion and name resolution across tables, TOP through the row
# builder, SYSTEM_ROW#, INTO; and where the SQL is common, the same rows as
# SQLite.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir db
"$q" table-create db/a.qr1 id:Int32 x:Int32 s:ShortString:10 >/dev/null
printf 'id,x,s\n1,10,p\n2,20,q\n3,NULL,r\n4,40,NULL\n' | "$q" table-insert db/a.qr1 >/dev/null
"$q" table-create db/b.qr1 id:Int32 y:Int32 s:ShortString:10 >/dev/null
printf 'id,y,s\n1,100,p\n1,101,z\n3,300,r\n5,500,t\n' | "$q" table-insert db/b.qr1 >/dev/null
"$q" table-create db/e.qr1 id:Int32 >/dev/null
"$q" table-create db/m.qr1 id:Int32 n:BlobMemo >/dev/null
printf 'id,n\n1,hello\n' | "$q" table-insert db/m.qr1 >/dev/null

# query | expected output (CSV, Null shown as N, rows joined by ";").
cases=(
  # Nested loops: the last table outermost; the condition tested level by
  # level must still see every row pair, also through OR across tables.
  "SELECT a.id, b.id FROM a, b|id,id_2;1,1;2,1;3,1;4,1;1,1;2,1;3,1;4,1;1,3;2,3;3,3;4,3;1,5;2,5;3,5;4,5"
  "SELECT a.id, y FROM a, b WHERE a.id = b.id|id,y;1,100;1,101;3,300"
  "SELECT a.id, y FROM a, b WHERE a.id = b.id OR (a.x = 40 AND y > 400)|id,y;1,100;1,101;3,300;4,500"
  "SELECT a.id, b.y, c.id FROM a, b, a c WHERE c.id = b.id AND a.x > 15 AND b.y < 400 ORDER BY 1, 2|id,y,id_2;2,100,1;2,101,1;2,300,3;4,100,1;4,101,1;4,300,3"
  "SELECT x.id, y.id FROM a x, a y WHERE x.id = y.id + 1|id,id_2;2,1;3,2;4,3"
  "SELECT a.id FROM a, e|id"
  "SELECT a.id FROM a, b WHERE 1 = 0|id"
  # TOP without ORDER BY stops the builder: produced rows s .. s+n-1.
  "SELECT TOP 2, 2 a.id, y FROM a, b WHERE a.id = b.id|id,y;1,101;3,300"
  "SELECT TOP 1 a.id, y FROM a, b WHERE a.id = b.id|id,y;1,100"
  "SELECT TOP 0 a.id FROM a, b|id"
  "SELECT TOP 2, 3 a.id, y FROM a, b WHERE a.id = b.id|id,y;3,300"
  "SELECT TOP 2 a.id, y FROM a, b WHERE a.id = b.id ORDER BY y DESC|id,y;3,300;1,101"
  # Joins.
  "SELECT a.id, y FROM a JOIN b ON a.id = b.id|id,y;1,100;1,101;3,300"
  "SELECT a.id, y FROM a INNER JOIN b ON a.id = b.id AND y > 100|id,y;1,101;3,300"
  "SELECT * FROM a LEFT JOIN b ON a.id = b.id ORDER BY a.id, y|id,x,s,b.id,y,b.s;1,10,p,1,100,p;1,10,p,1,101,z;2,20,q,N,N,N;3,N,r,3,300,r;4,40,N,N,N,N"
  "SELECT a.id, y FROM a LEFT JOIN b ON a.id = b.id AND y > 100 ORDER BY 1, 2|id,y;1,101;2,N;3,300;4,N"
  "SELECT a.id, b.id FROM a RIGHT JOIN b ON a.id = b.id ORDER BY 2, 1|id,id_2;1,1;1,1;3,3;N,5"
  "SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.id|id,id_2;1,1;1,1;3,3;2,N;4,N;N,5"
  "SELECT a.id, b.id FROM a FULL OUTER JOIN e b ON a.id = b.id ORDER BY 1|id,id_2;1,N;2,N;3,N;4,N"
  "SELECT a.id FROM a LEFT JOIN b ON a.id = b.id WHERE b.id IS NULL ORDER BY 1|id;2;4"
  "SELECT a.id, b.id FROM a CROSS JOIN b WHERE a.id < 2 ORDER BY 2|id,id_2;1,1;1,1;1,3;1,5"
  "SELECT * FROM a JOIN b USING (id)|id,x,s,y,s_2;1,10,p,100,p;1,10,p,101,z;3,N,r,300,r"
  "SELECT a.*, y FROM a JOIN b USING (id)|x,s,y;10,p,100;10,p,101;N,r,300"
  "SELECT * FROM a NATURAL JOIN b|id,s,x,y;1,p,10,100;3,r,N,300"
  "SELECT id, x, y FROM a FULL JOIN b USING (id) ORDER BY id, y|id,x,y;1,10,100;1,10,101;2,20,N;3,N,300;4,40,N;5,N,500"
  "SELECT id, y FROM b RIGHT JOIN a USING (id) ORDER BY id, y|id,y;1,100;1,101;2,N;3,300;4,N"
  "SELECT a.id, b.y, c.x FROM a JOIN b ON a.id = b.id LEFT JOIN a c ON c.id = b.y / 100 ORDER BY 2|id,y,x;1,100,10;1,101,10;3,300,N"
  "SELECT j.x, j.y FROM (a JOIN b ON a.id = b.id) j WHERE j.y > 100|x,y;10,101;N,300"
  # Derived tables, with a column-name list, and one per outer row.
  "SELECT d.v FROM (SELECT id * 2 AS v FROM a) d WHERE d.v > 2|v;4;6;8"
  "SELECT k, v FROM (SELECT id, x FROM a) d (k, v) WHERE v > 15|k,v;2,20;4,40"
  "SELECT a.id, d.n FROM a, (SELECT TOP 1 id AS n FROM b ORDER BY y DESC) d WHERE a.id < 3|id,n;1,5;2,5"
  "SELECT d.id FROM (SELECT DISTINCT id FROM b) d ORDER BY 1 DESC|id;5;3;1"
  # SYSTEM_ROW# numbers the rows in their final order, after TOP.
  "SELECT SYSTEM_ROW#, id FROM a ORDER BY id DESC|EXPR,id;1,4;2,3;3,2;4,1"
  "SELECT TOP 2, 2 SYSTEM_ROW#, id FROM a ORDER BY id|EXPR,id;1,2;2,3"
)
check_sql_rows "${cases[@]}"

# query | the error message after "Error in statement: ".
errors=(
  'SELECT id FROM a, b|Ambiguous column reference:"id" - member of b and a  at line 1, pos 8'
  'SELECT s FROM a JOIN b ON a.id = b.id|Ambiguous column reference:"s" - member of b and a  at line 1, pos 8'
  'SELECT * FROM a, a|Ambiguous table reference: a'
  'SELECT * FROM a x, b x|Ambiguous table reference:x at line 1, pos 22'
  'SELECT * FROM a JOIN b|ON or USING clause expected'
  'SELECT * FROM a NATURAL JOIN b ON a.id = b.id|ON clause on natural joins not allowed'
  'SELECT * FROM a NATURAL JOIN b USING (id)|USING clause on natural joins not allowed'
  'SELECT * FROM a JOIN b USING (zz)|Unknown column: a.zz'
  'SELECT a.id FROM a x, b|Unable to resolve the identifier "a"."id" at line 1, pos 10'
  'SELECT * FROM a JOIN nosuch ON a.id = 1|Unable to open table: "nosuch"'
  'SELECT * FROM (SELECT id INTO #q FROM a) d|"INTO" cannot be used in this context'
  'SELECT TOP 5, 0 id FROM a|The optional start value on TOP must be 1 or greater'
  'SELECT NULL FROM a|NULL must be cast to a specific type in this context'
  'SELECT (NULL) AS n FROM a, b|NULL must be cast to a specific type in this context'
  'SELECT DISTINCT id, n FROM m|The column n has a data type (CHARACTER LARGE OBJECT), which is not supported in DISTINCT operations'
)
check_sql_errors "${errors[@]}"
out=$("$q" sql db -c 'SELECT a.id FROM a JOIN b USING (id)' 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15521: Qualified selection reference of field used in using clause is not allowed (a.id)!|1' \
  "$out|$rc" "a USING column named through its table"
out=$("$q" sql db -c 'SELECT id FROM m ORDER BY n' 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15520: QuarlDB: Columns of large object type are not allowed in contexts where ordering is required: n. [no error code]|1' \
  "$out|$rc" "ordering by a large object"
out=$("$q" sql db --null N -c 'SELECT CAST(NULL AS INTEGER), id FROM m' 2>&1)
check $'EXPR,id\nN,1' "$out" "a cast NULL has a type"
out=$("$q" sql db -c 'SELECT v FROM (SELECT id AS v FROM a)' 2>&1); rc=$?
check $'qrtool sql: statement 1, line 1: error 15521: Correlation name for subquery expected:\\rSELECT  id AS v FROM a|1' \
  "$out|$rc" "a derived table needs a correlation name"

# What the plan log counts as read: in the nested loops (#I-: no hash
# join) an outer row the condition already fails is not paired with the
# inner table (4 b rows, 2 pass y > 150, each then reads 4 a rows); a hash
# join reads each table once; TOP without ORDER BY stops at its last row; a
# constantly False condition reads nothing.
reads=(
  "#I- SELECT a.id FROM a, b WHERE a.id = b.id AND b.y > 150|12"
  "#I- SELECT a.id FROM a, b WHERE a.id = b.id|20"
  "SELECT a.id FROM a, b WHERE a.id = b.id|8"
  "SELECT TOP 1 a.id FROM a, b|2"
  "SELECT TOP 2, 2 a.id FROM a, b|4"
  "SELECT TOP 1 a.id FROM a, b ORDER BY 1|20"
  "SELECT a.id FROM a, b WHERE 1 = 0|0"
)
for c in "${reads[@]}"; do
  sql=${c%%|*}
  out=$("$q" sql db --plan -c "$sql" 2>&1 | grep -o 'Rows read:[0-9]*')
  check "Rows read:${c#*|}" "$out" "records read by: $sql"
done

# The row builder tells its build in the plan log (#I-: no hash join).
out=$("$q" sql db --plan -c "#I- SELECT a.id FROM a, b WHERE a.id = b.id" 2>&1 | sed -n '/Processing/,/Rows written/p' | grep -v '^--  *$')
check $'-- Processing row build on behalf of\n--   SELECT  a.id FROM a,  b WHERE a.id = b.id\n-- Participating tables:\n-- a, b, \n-- Hash join deemed unsuitable\n-- Merge join deemed unsuitable\n-- Using standard join\n-- Rows written: 3' \
  "$out" "the plan log of a row build"

# INTO a local temporary table that a later query of the batch reads: the
# result stays there and is not returned; with no later query it is.
out=$("$q" sql db --batch --null N -c "SELECT id, x INTO #t FROM a WHERE x > 15; SELECT * FROM #t ORDER BY id DESC" 2>&1)
check $'id,x\n4,40\n2,20' "$out" "INTO #t read by the next query of the batch"
out=$("$q" sql db --batch -c "SELECT id INTO #u FROM a WHERE id < 3; SELECT u.id, b.y FROM #u u JOIN b ON u.id = b.id ORDER BY 2" 2>&1)
check $'id,y\n1,100\n1,101' "$out" "INTO #u joined by the next query"
out=$("$q" sql db --batch -c "SELECT id INTO #w FROM a WHERE id > 2; SELECT d.id FROM (SELECT id FROM #w) d ORDER BY 1 DESC" 2>&1)
check $'id\n4\n3' "$out" "INTO #w read by a derived table of the next query"
out=$("$q" sql db -c "SELECT id INTO c FROM a WHERE id > 2" 2>&1)
check $'id\n3\n4' "$out" "INTO a table returns the rows too"
out=$("$q" sql db -c "SELECT * FROM c" 2>&1)
check $'id\n3\n4' "$out" "the table INTO made"

# The same rows as SQLite where the SQL is common.
if command -v sqlite3 >/dev/null; then
  sqlite3 peer.db "CREATE TABLE a (id INT, x INT, s VARCHAR(10)); CREATE TABLE b (id INT, y INT, s VARCHAR(10));
    INSERT INTO a VALUES (1,10,'p'),(2,20,'q'),(3,NULL,'r'),(4,40,NULL);
    INSERT INTO b VALUES (1,100,'p'),(1,101,'z'),(3,300,'r'),(5,500,'t');"
  common=(
    "SELECT a.id, a.x, b.y FROM a LEFT JOIN b ON a.id = b.id AND b.y <> 101 ORDER BY 1, 3"
    "SELECT a.id, b.id, b.y FROM a RIGHT JOIN b ON a.x * 10 = b.y ORDER BY 2, 3"
    "SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.id AND a.s = b.s ORDER BY 1, 2"
    "SELECT a.id, b.y FROM a, b WHERE a.id <= b.id AND (a.s = 'q' OR b.s = 'p') ORDER BY 1, 2"
    "SELECT a.id, c.id FROM a JOIN b ON a.id = b.id JOIN a c ON c.x > b.y / 10 ORDER BY 1, 2"
  )
  check_sql_peer "${common[@]}"
fi
exit $fail
