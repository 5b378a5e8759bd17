#!/usr/bin/env bash
# qrtool sql: tables reached through indices.  The access path in the plan
# log, ORDER BY read along an index (backwards only where the Nulls still
# come first), OR terms that find the same row, outer joins over OR; and
# every query gives the rows it gives with the optimizer off (#I-).
set -u
q="$1"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
scratch

# The plan-log lines of a run, the "--" and the blanks after it taken off.
plan_lines() { grep '^--' | sed 's/^-- *//'; }
has_line() { printf '%s\n' "$2" | grep -qxF -- "$1" && echo yes || echo no; }

# check_same_rows "SQL|rows joined by ;"...: each query gives these rows (an
# error's text in their place), and the same with the optimizer off; all
# of them in one run of qrtool, each as if run alone.
check_same_rows() {
  local c i=0 texts=()
  for c in "$@"; do texts+=(-c "${c%%|*}" -c "#I- ${c%%|*}"); done
  sql_marked --null N --batch "${texts[@]}"
  for c in "$@"; do
    i=$((i + 2))
    check "${c#*|};" "${rows[i - 1]//$'\n'/;}${errs[i - 1]-}" "${c%%|*}"
    check "${rows[i - 1]-}" "${rows[i]-}${errs[i]-}" "optimizer off: ${c%%|*}"
  done
}
# Each case "SQL|rows joined by ;|index or -": the rows, the same rows with
# the optimizer off, and the index of the key relation (its name matching
# the pattern given; - for none).
check_key_relations() {
  local pattern=$1 c i=0 texts=() line used
  shift
  for c in "$@"; do texts+=(-c "${c%%|*}"); done
  check_same_rows "${@%|*}"
  sql_marked --plan "${texts[@]}"
  for c in "$@"; do
    i=$((i + 1))
    used=-
    while IFS= read -r line; do
      if [[ $line =~ ^Index\ name:($pattern)$ ]]; then used=${BASH_REMATCH[1]}; break; fi
    done <<<"${plan[i]-}"
    check "${c##*|}" "$used" "key relation: ${c%%|*}"
  done
}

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
# relation beat another, line by line (trailing blanks aside).
vlog=$("$q" sql db --plan --verbose -c "SELECT c.n, d.k, l.q FROM c, d, l WHERE d.cid = c.id AND l.did = d.id AND c.n > 10" 2>&1)
check "" "$(printf '%s\n' "$vlog" | sed -n '/^-- Analyzing relation/,/^-- Was optimized/p' | sed 's/ *$//' |
  diff "$here/sql_optimizer_verbose.log" - 2>&1)" "the verbose plan log of a three-table join"
vlog=$(printf '%s\n' "$vlog" | plan_lines)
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
check_same_rows "${cases[@]}"

# A join over two equalities between tables without indices: sorted copies
# of them, keyed on the pairs of join columns, serve the execution, and
# the rows equal the optimizer-off ones.  Each run makes its own copies.
# A third table of one row keeps the two-table hash and merge joins out.
"$q" sql db -c "CREATE TABLE ja (id INT, n INT); CREATE TABLE jb (x INT, y INT, z INT); CREATE TABLE one (w INT); INSERT INTO one VALUES (1); INSERT INTO ja VALUES (1,10), (2,20), (3,30), (NULL,40); INSERT INTO jb VALUES (1,10,1), (2,21,2), (3,30,3), (3,30,4), (NULL,40,5)" >/dev/null
join="SELECT ja.id, jb.z FROM ja, jb, one WHERE jb.x = ja.id AND jb.y = ja.n ORDER BY 1, 2"
for run in 1 2; do
  out=$("$q" sql db --null N --batch -c "$join" 2>&1 | tr '\n' ';')
  check "id,z;1,1;3,3;3,4;" "$out" "join over auto join indices, run $run"
done
off=$("$q" sql db --null N --batch -c "#I- $join" 2>&1 | tr '\n' ';')
check "id,z;1,1;3,3;3,4;" "$off" "join over auto join indices, optimizer off"
# A derived table is the statement's own: it gets an index, or a sorted
# copy where the open transaction refuses one.
derived="SELECT x.id, jb.z FROM (SELECT id, n FROM ja WHERE id > 1) x, jb, one WHERE jb.x = x.id AND jb.y = x.n ORDER BY 1, 2"
for opt in "" "#I- "; do
  out=$("$q" sql db --null N --batch -c "$opt$derived" 2>&1 | tr '\n' ';')
  check "id,z;3,3;3,4;" "$out" "derived table joined over auto join indices: $opt"
done
vlog=$("$q" sql db --plan --verbose -c "$join" 2>&1 | plan_lines)
for line in 'Looking for possible index additions' 'Not fully optimized' 'Suggested key:' \
  'Adding index to table ja (n, id)' 'Adding index to table jb (y, x)' 'Index name:$AUTO_JOIN_INDEX#0'; do
  check yes "$(has_line "$line" "$vlog")" "verbose auto index line: $line"
done

# A table the plan reads once, outermost, while a key reaches every other
# one gets no sorted copy: it would cost more than that one read.
"$q" sql db -c "CREATE TABLE ro (a INT, b INT); INSERT INTO ro VALUES (1,1), (2,3), (3,2)" >/dev/null
once="SELECT ro.a, c.n, d.k FROM ro, c, d WHERE c.id = ro.a AND d.id = ro.b ORDER BY 1"
check "a,n,k;1,10,5;2,20,7;3,30,6;|a,n,k;1,10,5;2,20,7;3,30,6;" \
  "$("$q" sql db --null N --batch -c "$once" 2>&1 | tr '\n' ';')|$("$q" sql db --null N --batch -c "#I- $once" 2>&1 | tr '\n' ';')" \
  "a join outer to two keyed tables"
vlog=$("$q" sql db --plan --verbose -c "$once" 2>&1 | plan_lines)
check "no" "$(printf '%s\n' "$vlog" | grep -q 'Adding index' && echo yes || echo no)" \
  "no sorted copy of a table read once"

# Choosing the driving table: each side's filter key fields (an index
# range from its WHERE restrictions) and its estimate under them.
"$q" sql db -c "CREATE TABLE fc (id INT PRIMARY KEY, n INT); CREATE TABLE fd (id INT PRIMARY KEY, cid INT, k INT); CREATE INDEX fdk ON fd (k); INSERT INTO fc VALUES (1,10), (2,20), (3,30); INSERT INTO fd VALUES (1,1,5), (2,1,6), (3,2,7)" >/dev/null
vlog=$("$q" sql db --plan --verbose -c "SELECT fc.n FROM fc, fd, one WHERE fd.cid = fc.id AND fc.id = fd.k AND fd.k = 5" 2>&1 | plan_lines)
for line in 'fd has 1 filters' 'fc has 0 filters' 'fd has 1 estimated keys' 'fc has 3 estimated keys' 'Picked fd as better table'; do
  check yes "$(has_line "$line" "$vlog")" "verbose driving-table line: $line"
done

# Keys of other types than integers: a relation on a double, date, time or
# timestamp key only where the compared value has a type that converts to
# the key without change; otherwise (a double against a decimal) the table
# is scanned.  Bounds on the key read a key range under the same rule.  The
# rows never differ from the optimizer-off ones.
"$q" sql db -c "CREATE TABLE ty (id INT, f DOUBLE PRECISION, d DATE, t TIME, ts TIMESTAMP); CREATE INDEX tyf ON ty (f); CREATE INDEX tyd ON ty (d DESC); CREATE INDEX tyt ON ty (t); CREATE INDEX tyts ON ty (ts); INSERT INTO ty VALUES (1, -2.5, DATE '2020-01-01', TIME '10:00:00', TIMESTAMP '2020-01-01 10:00:00'), (2, 0, DATE '2020-01-02', TIME '11:00:00', TIMESTAMP '2020-01-02 00:00:00'), (3, 3, DATE '2020-01-03', TIME '12:30:00', TIMESTAMP '2020-01-02 23:59:59'), (4, 1e300, NULL, NULL, NULL), (5, NULL, DATE '2019-12-31', TIME '00:00:00', TIMESTAMP '2019-12-31 23:59:59')" >/dev/null
typed=(
  "SELECT id FROM ty WHERE f = 3|id;3|tyf"
  "SELECT id FROM ty WHERE f IS NULL|id;5|tyf"
  "SELECT id FROM ty WHERE d = DATE '2020-01-02'|id;2|tyd"
  "SELECT id FROM ty WHERE t = TIME '12:30:00'|id;3|tyt"
  "SELECT id FROM ty WHERE ts = TIMESTAMP '2020-01-02 23:59:59'|id;3|tyts"
  "SELECT a.id, b.id FROM ty a, ty b WHERE b.f = a.f AND b.id > a.id|id,id_2|tyf"
  "SELECT a.id, b.id FROM ty a, ty b WHERE b.d = a.d ORDER BY 1|id,id_2;1,1;2,2;3,3;5,5|tyd"
  "SELECT a.id, b.id FROM ty a, ty b WHERE b.t = a.t ORDER BY 1|id,id_2;1,1;2,2;3,3;5,5|tyt"
  "SELECT a.id, b.id FROM ty a, ty b WHERE b.ts = a.ts ORDER BY 1|id,id_2;1,1;2,2;3,3;5,5|tyts"
  "SELECT a.id, b.id FROM ty a, ty b WHERE b.f = a.f ORDER BY 1|id,id_2;1,1;2,2;3,3;4,4|tyf"
  "SELECT id FROM ty WHERE f > -3 AND f < 1 ORDER BY 1|id;1;2|tyf"
  "SELECT id FROM ty WHERE f >= CAST(0 AS DOUBLE PRECISION) ORDER BY 1|id;2;3;4|tyf"
  "SELECT id FROM ty WHERE d < DATE '2020-01-02' ORDER BY 1|id;1;5|tyd"
  "SELECT id FROM ty WHERE ts < TIMESTAMP '2020-01-02 00:00:00' ORDER BY 1|id;1;5|tyts"
  "SELECT id FROM ty WHERE f < CAST(1 AS DECIMAL(5, 1)) ORDER BY 1|id;1;2|-"
)
check_key_relations "ty.*" "${typed[@]}"

# Text keys: an NVARCHAR key serves "=" where it compares code units (no
# locale): the literal without its trailing blanks, another table's
# fixed-length text too; case-insensitive and locale segments find the same
# characters.  VARCHAR (a code page between the bytes and the text),
# fixed-length and locale columns and bounds are scanned.  The rows never
# differ from the optimizer-off ones.
"$q" sql db -c "CREATE TABLE tw (id INT, s NVARCHAR(6), f NCHAR(4), a VARCHAR(6), l NVARCHAR(6) LOCALE 1031); CREATE INDEX tws ON tw (s); CREATE INDEX twf ON tw (f); CREATE INDEX twa ON tw (a); CREATE INDEX twl ON tw (l); INSERT INTO tw VALUES (1,'x','x','x','x'), (2,'x ','x ','x ','x '), (3,'X','X','X','X'), (4,NULL,NULL,NULL,NULL), (5,' x',' x',' x',' x'), (6,'xy','xy','xy','xy'); CREATE TABLE ti (id INT, s NVARCHAR(6)); CREATE INDEX tis ON ti (s IGNORE CASE); CREATE TABLE tl (id INT, s NVARCHAR(6)); CREATE INDEX tls ON tl (s LOCALE 1031 IGNORE NONSPACE); INSERT INTO ti SELECT id, s FROM tw; INSERT INTO tl SELECT id, s FROM tw; CREATE TABLE tu (c NCHAR(4), v NVARCHAR(6), a VARCHAR(6)); INSERT INTO tu VALUES ('x','x','x'), ('X','x ','x '), (NULL,'X','X')" >/dev/null
texts=(
  "SELECT id FROM tw WHERE s = 'x'|id;1|tws"
  "SELECT id FROM tw WHERE s = 'x  '|id;1|tws"
  "SELECT id FROM tw WHERE s = N'X'|id;3|tws"
  "SELECT id FROM tw WHERE s = ' x'|id;5|tws"
  "SELECT id FROM tw WHERE s IS NULL|id;4|tws"
  "SELECT id FROM ti WHERE s = 'x'|id;1|tis"
  "SELECT id FROM tl WHERE s = 'x '|id;1|tls"
  "SELECT tw.id FROM tw, tu, one WHERE tw.s = tu.c ORDER BY 1|id;1;3|tws"
  "SELECT tw.id FROM tw, tu, one WHERE tw.s = tu.v ORDER BY 1|id;1;2;3|tws"
  "SELECT tw.id FROM tw, tu, one WHERE tu.a = tw.s ORDER BY 1|id;1;2;3|tws"
  "SELECT ti.id FROM ti, tu, one WHERE ti.s = tu.v ORDER BY 1|id;1;2;3|tis"
  "SELECT id FROM tw WHERE s > 'x' ORDER BY 1|id;2;6|-"
  "SELECT id FROM tw WHERE f = 'x'|id;1;2|-"
  "SELECT id FROM tw WHERE a = 'x'|id;1|-"
  "SELECT id FROM tw WHERE l = 'x'|id;1|-"
  "SELECT id FROM tw WHERE LOWER(s) = 'x' ORDER BY 1|id;1;3|-"
)
check_key_relations "t[wil].*" "${texts[@]}"

exit $fail
