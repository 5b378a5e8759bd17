#!/usr/bin/env bash
# qrtool sql: tables reached through indices.  The access path in the plan
# log, ORDER BY read along an index (backwards only where the Nulls still
# come first), OR terms that find the same row, outer joins over OR; and
# every query gives the rows it gives with the optimizer off (#I-).
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# The plan-log lines of a run, the "--" and the blanks after it taken off.
plan_lines() { grep '^--' | sed 's/^-- *//'; }
has_line() { printf '%s\n' "$2" | grep -qxF -- "$1" && echo yes || echo no; }

"$q" sql db --create -c "CREATE TABLE p (id INT PRIMARY KEY, v VARCHAR(5)); INSERT INTO p VALUES (1,'x'), (2,'y'), (3,'z')" >/dev/null

out=$("$q" sql db --plan -c "SELECT v FROM p WHERE id = 2" 2>&1)
check $'v\ny' "$(printf '%s\n' "$out" | grep -v '^--')" "an equality on the primary key: its row"
log=$(printf '%s\n' "$out" | plan_lines)
check "yes yes" "$(has_line 'Using access path:' "$log") $(has_line 'Index name:$SQL$PRIMARYKEY$INDEX#0' "$log")" \
  "the primary key's index is the access path"

# With the optimizer off the table is scanned: no access path is planned.
log=$("$q" sql db --plan --batch -c "#I- SELECT v FROM p WHERE id = 2" 2>&1 | plan_lines)
check "no no" "$(has_line 'Using access path:' "$log") $(has_line 'Index name:$SQL$PRIMARYKEY$INDEX#0' "$log")" \
  "#I- plans no access path"
check "yes" "$(printf '%s\n' "$log" | grep -qx 'Rows read:3 Affected:0' && echo yes || echo no)" "#I- reads every row"
log=$("$q" sql db --plan -c "SELECT v FROM p WHERE id = 2" 2>&1 | plan_lines)
check "yes" "$(printf '%s\n' "$log" | grep -qx 'Rows read:1 Affected:0' && echo yes || echo no)" "the key reads one row"

for agg in "MIN(id)|1" "MAX(id)|3"; do
  out=$("$q" sql db --plan -c "SELECT ${agg%|*} FROM p" 2>&1)
  check "${agg#*|} yes" "$(printf '%s\n' "$out" | sed -n 2p) $(printf '%s\n' "$out" | plan_lines | grep -qx 'Rows read:1 Affected:0' && echo yes || echo no)" \
    "${agg%|*} of a key reads one row"
done

out=$("$q" sql db --plan -c "SELECT v FROM p ORDER BY id DESC" 2>&1)
check $'v\nz\ny\nx' "$(printf '%s\n' "$out" | grep -v '^--')" "ORDER BY the key, descending"
log=$(printf '%s\n' "$out" | plan_lines)
check "yes no" "$(has_line 'Reverse match! :$SQL$PRIMARYKEY$INDEX#0' "$log") $(has_line 'Applying manual ordering' "$log")" \
  "the key's index read backwards, nothing sorted"

# A nullable column's index puts its Nulls first: read backwards they would
# come last, so DESC sorts; ASC reads the index forwards.
out=$("$q" sql db --null NULL -c "CREATE TABLE r (a INT, b INT); CREATE INDEX ra ON r (a); INSERT INTO r VALUES (1,1), (NULL,2), (3,3); SELECT a FROM r ORDER BY a DESC; SELECT a FROM r ORDER BY a" 2>&1)
check $'a\nNULL\n3\n1\n\na\nNULL\n1\n3' "$out" "Nulls first in both directions over an index"
log=$("$q" sql db --plan -c "SELECT a FROM r ORDER BY a DESC" 2>&1 | plan_lines)
check "no yes" "$(has_line 'Reverse match! :ra' "$log") $(has_line 'Applying manual ordering' "$log")" \
  "a nullable column's index is not read backwards"
log=$("$q" sql db --plan -c "SELECT a FROM r ORDER BY a DESC NULLS LAST" 2>&1 | plan_lines)
check "yes no" "$(has_line 'Reverse match! :ra' "$log") $(has_line 'Applying manual ordering' "$log")" \
  "read backwards when the Nulls are to come last"
log=$("$q" sql db --plan -c "SELECT a FROM r ORDER BY a" 2>&1 | plan_lines)
check "yes no" "$(has_line 'Match! :1: ra' "$log") $(has_line 'Applying manual ordering' "$log")" \
  "read forwards for the ascending order"

# A LEFT JOIN whose ON is an OR: a row matched by one term is not also
# null-extended by the other.
or_join="SELECT o1.id, o2.y FROM o1 LEFT JOIN o2 ON o2.x = o1.id OR o2.y = o1.id ORDER BY 1, 2"
out=$("$q" sql db --null NULL -c "CREATE TABLE o1 (id INT PRIMARY KEY); CREATE TABLE o2 (x INT, y INT); CREATE INDEX ox ON o2 (x); INSERT INTO o1 VALUES (1), (2), (3); INSERT INTO o2 VALUES (1,9), (7,2); $or_join" 2>&1)
check $'id,y\n1,9\n2,2\n3,NULL' "$out" "LEFT JOIN over an OR"
out=$("$q" sql db --null NULL --batch -c "#I- $or_join" 2>&1)
check $'id,y\n1,9\n2,2\n3,NULL' "$out" "LEFT JOIN over an OR, optimizer off"

"$q" sql db -c "CREATE TABLE c (id INT PRIMARY KEY, n INT); CREATE TABLE d (id INT PRIMARY KEY, cid INT, k INT); CREATE TABLE l (did INT, q INT); CREATE INDEX dc ON d (cid); CREATE INDEX ld ON l (did, q); CREATE INDEX dk ON d (k DESC); INSERT INTO c VALUES (1,10), (2,20), (3,30), (4,NULL); INSERT INTO d VALUES (1,1,5), (2,1,6), (3,2,7), (4,3,8), (5,NULL,9), (6,4,NULL); INSERT INTO l VALUES (1,1), (1,2), (2,3), (3,4), (4,5), (4,6), (NULL,7), (6,NULL)" >/dev/null

# The access path of a three-table join: the table without a usable
# relation outermost, each inner one through the key its equality binds.
log=$("$q" sql db --plan -c "SELECT c.n, d.k, l.q FROM c, d, l WHERE d.cid = c.id AND l.did = d.id AND c.n > 10" 2>&1 |
  sed -n '/Analyzing/,/^-- ---/p')
check "-- Analyzing relation  d.cid = c.id AND l.did = d.id AND c.n > 10;
--  
-- Using access path:
--  
-- Table:l (Estimated records: 8)
-- no relation
--  
--   Table:d (Estimated records: 6)
--   Index name:\$SQL\$PRIMARYKEY\$INDEX#0
--   Primary relation:id =  l.did
--  
--     Table:c (Estimated records: 4)
--     Index name:\$SQL\$PRIMARYKEY\$INDEX#0
--     Primary relation:id =  d.cid
--  
-- ------------------------------------------------------------" "$log" "the plan log of a three-table join"
# Verbose: the tables' indices, each relation found and why one key
# relation beat another.
vlog=$("$q" sql db --plan --verbose -c "SELECT c.n, d.k, l.q FROM c, d, l WHERE d.cid = c.id AND l.did = d.id AND c.n > 10" 2>&1 | plan_lines)
for line in 'Scanning for indexed relations' 'ix#:2 (dc), Allow Dups, Unfiltered, segments:1' \
  'seg#:1, q, ascending, case-sensitive, nulls at top' 'Relation term 1 of 1 :  d.cid = c.id AND l.did = d.id AND c.n > 10' \
  'Relation found: d.cid = c.id' 'Index#0: Dups?:2 Segments:1(cid )' 'Initial key relation' 'Comparing key relations' \
  'new is unique relation key' 'New best key relation' 'New key is unique TRUE' 'Columns in the key:1' \
  'Ordered list (inner to outer) after multiple-solution relations: TRUE' 'Was optimized'; do
  check yes "$(has_line "$line" "$vlog")" "verbose plan line: $line"
done

# Every query: the same rows with the optimizer on and off (#I-), and
# these rows.
cases=(
  "SELECT c.n, d.k, l.q FROM c, d, l WHERE d.cid = c.id AND l.did = d.id AND c.n > 10 ORDER BY 1, 2, 3|n,k,q;20,7,4;30,8,5;30,8,6"
  "SELECT d.id FROM d WHERE d.cid = 1 OR d.k = 6 OR d.id = 4 ORDER BY 1|id;1;2;4"
  "SELECT l.did, l.q FROM l WHERE l.did = 1 AND l.q > 1|did,q;1,2"
  "SELECT l.did, l.q FROM l WHERE l.did = 4 AND l.q >= 5 AND l.q < 6|did,q;4,5"
  "SELECT l.q FROM l WHERE l.did IS NULL|q;7"
  "SELECT d.id FROM d WHERE d.cid = 1 AND d.k IN (6, 7)|id;2"
  "SELECT c.id, d.id FROM c LEFT JOIN d ON d.cid = c.id ORDER BY 1, 2|id,id_2;1,1;1,2;2,3;3,4;4,6"
  "SELECT c.id, d.id FROM d RIGHT JOIN c ON d.cid = c.id AND d.k > 5 ORDER BY 1, 2|id,id_2;1,2;2,3;3,4;4,N"
  "SELECT c.id, d.id FROM c FULL JOIN d ON d.cid = c.id ORDER BY 1, 2|id,id_2;N,5;1,1;1,2;2,3;3,4;4,6"
  "SELECT TOP 2 id FROM p ORDER BY id DESC|id;3;2"
  "SELECT k FROM d ORDER BY k DESC|k;N;9;8;7;6;5"
  "SELECT k FROM d WHERE cid = 1 ORDER BY k|k;5;6"
  "SELECT x.id, y.id FROM d x, d y WHERE y.cid = x.id AND x.cid = y.id ORDER BY 1|id,id_2;1,1"
  "SELECT d.id FROM d WHERE d.cid = (SELECT MAX(id) FROM c WHERE n < 25)|id;3"
  "SELECT c.id FROM c WHERE EXISTS (SELECT * FROM d WHERE d.cid = c.id AND d.k > 6) ORDER BY 1|id;2;3"
)
for c in "${cases[@]}"; do
  sql=${c%%|*}
  on=$("$q" sql db --null N --batch -c "$sql" 2>&1 | tr '\n' ';')
  off=$("$q" sql db --null N --batch -c "#I- $sql" 2>&1 | tr '\n' ';')
  check "${c#*|};" "$on" "$sql"
  check "$on" "$off" "optimizer off: $sql"
done

exit $fail
