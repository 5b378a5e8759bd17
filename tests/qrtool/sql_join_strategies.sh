#!/usr/bin/env bash
# qrtool sql two-table equi-joins through the hash join: the plan lines,
# TOP with a start row on its rows, equalities it must leave to the
# standard join, and a table of joins whose rows must equal those the
# standard join gives with the optimizer off (#I-).
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

plan_has() { printf '%s\n' "$1" | grep -c -- "^-- *$2"; }
# The tables of cases below run each in one or two runs of qrtool, each case
# as if run alone (sql_marked): cases reads a table's lines from standard
# input into case_lines; texts PREFIX makes the arguments -c PREFIX SQL of
# its cases (SQL: a line up to its last "|"); sorted_rows N gives text N's
# result lines (its error lines after them) sorted.
cases() {
  local line
  case_lines=()
  while IFS= read -r line; do [ -z "$line" ] || case_lines+=("$line"); done
}
texts() {
  local c
  texts=()
  for c in "${case_lines[@]}"; do texts+=(-c "$1${c%|*}"); done
}
sorted_rows() { sort <<<"${rows[$1]}${errs[$1]}"; }

"$q" sql db --create -c "CREATE TABLE a (k INT, x VARCHAR(3)); CREATE TABLE b (k INT, y VARCHAR(3)); INSERT INTO a VALUES (1,'a1'), (2,'a2'); INSERT INTO b VALUES (2,'b2'), (3,'b3')" >/dev/null
out=$("$q" sql db --plan -c "SELECT COUNT(*) AS n FROM a, b WHERE a.k = b.k" 2>&1); rc=$?
check $'n\n1|0|1|1' "$(printf '%s\n' "$out" | grep -v '^--' | paste -sd$'\n')|$rc|$(plan_has "$out" 'Hash join$')|$(plan_has "$out" 'Driving table:')" \
  "hash join plan lines"

# TOP n, s gives the produced rows s .. s+n-1 on the hash join too.
"$q" sql db -c "CREATE TABLE h1 (k INT); CREATE TABLE h2 (k INT); INSERT INTO h1 VALUES (1),(2),(3),(4),(5),(6); INSERT INTO h2 VALUES (1),(2),(3),(4),(5),(6)" >/dev/null
top="SELECT COUNT(*) AS n FROM (SELECT TOP 2, 3 h1.k FROM h1, h2 WHERE h1.k = h2.k) q; SELECT COUNT(*) AS n FROM (SELECT TOP 2 h1.k FROM h1, h2 WHERE h1.k = h2.k) q"
out=$("$q" sql db -c "$top" 2>&1); rc=$?
check $'n\n2\n\nn\n2|0' "$out|$rc" "TOP with and without a start row"
out=$("$q" sql db --plan -c "$top" 2>&1)
check "2" "$(plan_has "$out" 'Hash join$')" "TOP over the hash join"
out=$("$q" sql db -c "SELECT COUNT(*) AS n FROM (SELECT TOP 2, 5 h1.k FROM h1, h2 WHERE h1.k = h2.k) q; SELECT COUNT(*) AS n FROM (SELECT TOP 0 h1.k FROM h1, h2 WHERE h1.k = h2.k) q" 2>&1); rc=$?
check $'n\n2\n\nn\n0|0' "$out|$rc" "TOP 2, 5 of 6 rows; TOP 0"

# Texts compared under a locale with options are not equal by their code
# units: the hash join leaves them to the standard join.
"$q" sql db -c "CREATE TABLE s1 (t VARCHAR(10) LOCALE 1033 IGNORE SYMBOLS); CREATE TABLE s2 (t VARCHAR(10) LOCALE 1033 IGNORE SYMBOLS); INSERT INTO s1 VALUES ('a-b'), ('cd'); INSERT INTO s2 VALUES ('ab'), ('cd')" >/dev/null
eq="SELECT COUNT(*) AS n FROM s1, s2 WHERE s1.t = s2.t"
out=$("$q" sql db -c "$eq" 2>&1); rc=$?
check "$("$q" sql db --batch -c "#I- $eq" 2>&1)|0" "$out|$rc" "a locale with compare options, as #I-"
out=$("$q" sql db --plan -c "$eq" 2>&1)
check "0|1" "$(plan_has "$out" 'Hash join$')|$(plan_has "$out" 'Hash join deemed unsuitable')" "no hash join under a locale"

# Every join below gives the rows the standard join gives with the
# optimizer off, whatever strategy runs it.
"$q" sql db -c "CREATE TABLE j1 (k INT, g BIGINT, t VARCHAR(5), v INT); CREATE TABLE j2 (k INT, g INT, t VARCHAR(8), w INT); INSERT INTO j1 VALUES (1,1,'x',10), (2,2,'y',20), (2,2,'y',21), (NULL,3,NULL,30), (5,5,'',50), (6,6,'z',60); INSERT INTO j2 VALUES (2,2,'y',200), (2,2,'Y',201), (2,1,'y',202), (NULL,3,NULL,300), (5,5,'',500), (7,7,'x',700), (1,1,'x ',100)" >/dev/null
cases <<'CASES'
SELECT j1.v, j2.w FROM j1, j2 WHERE j1.k = j2.k
SELECT j1.v, j2.w FROM j1, j2 WHERE j2.k = j1.k AND j1.v > 10 AND j2.w < 500
SELECT j1.v, j2.w FROM j1, j2 WHERE j1.k = j2.k AND j1.t = j2.t
SELECT j1.v, j2.w FROM j1, j2 WHERE j1.k = j2.k AND j2.t IN ('y', 'x ') AND j2.w >= 200 AND j1.v BETWEEN 10 AND 30 AND j1.g < j1.v
SELECT j1.v, j2.w FROM j1, j2 WHERE j1.t = j2.t
SELECT j1.v, j2.w FROM j1, j2 WHERE j1.g = j2.g
SELECT j1.v, j2.w FROM j1, j2 WHERE j1.k = j2.k AND 1 = 0
SELECT j1.v, j2.w FROM j1 LEFT JOIN j2 ON j1.k = j2.k
SELECT j1.v, j2.w FROM j1 RIGHT JOIN j2 ON j1.k = j2.k
SELECT j1.v, j2.w FROM j1 FULL JOIN j2 ON j1.k = j2.k
SELECT j1.v, j2.w FROM j1 LEFT JOIN j2 ON j1.k = j2.k AND j1.v > 20
SELECT j1.v, j2.w FROM j1 LEFT JOIN j2 ON j1.k = j2.k AND j2.w > 200
SELECT j1.v, j2.w FROM j1 RIGHT JOIN j2 ON j1.k = j2.k AND j1.v = 20
SELECT j1.v, j2.w FROM j1 FULL JOIN j2 ON j1.k = j2.k AND j1.t = j2.t AND j2.w <> 201
SELECT j1.v, j2.w FROM j1 LEFT JOIN j2 ON j1.k = j2.k WHERE j2.w IS NULL
SELECT j1.v, j2.w FROM j1 JOIN j2 ON j1.k = j2.k OR j1.v = 10
SELECT COUNT(*) AS n, SUM(j2.w) AS s FROM j1, j2 WHERE j1.k = j2.k
SELECT COUNT(*) AS n FROM j1, j2 WHERE j1.k = j2.k
SELECT COUNT(*) AS n, COUNT(*) + 1 AS m FROM j1, j2 WHERE j1.k = j2.k AND j1.t = j2.t AND j2.w > 200
SELECT COUNT(*) AS n FROM j1, j2 WHERE j1.t = j2.t HAVING COUNT(*) > 1
SELECT DISTINCT j1.k FROM j1, j2 WHERE j1.k = j2.k
SELECT j1.k, COUNT(*) AS n FROM j1 JOIN j2 ON j1.k = j2.k GROUP BY j1.k
SELECT v FROM j1 WHERE EXISTS (SELECT * FROM j2, j1 x WHERE x.k = j2.k AND j2.w = j1.v * 10)
CASES
texts "#I- "
sql_marked --batch --null N "${texts[@]}"
want=()
for i in "${!case_lines[@]}"; do want[i]=$(sorted_rows $((i + 1))); done
texts ""
sql_marked --null N "${texts[@]}"
for i in "${!case_lines[@]}"; do check "${want[i]}" "$(sorted_rows $((i + 1)))" "${case_lines[i]}"; done

# An explicit join that is its query's only FROM item is not stored: its
# rows go to the query as the join makes them, with only the columns the
# query names or shows whole.  Each query below gives the rows it gives
# with a second FROM item of one row beside the join, which keeps the join
# stored: COUNT(*) of the join's rows, TOP with and without a start row,
# grouping, DISTINCT, merged columns, a correlated sub-query over the
# join's columns, a star, names in another case and quoted ones.
"$q" sql db -c "CREATE TABLE one1 (u INT); INSERT INTO one1 VALUES (1); CREATE TABLE qa (\"my k\" INT, \"V1\" INT); CREATE TABLE qb (\"my k\" INT, w2 INT); INSERT INTO qa VALUES (1, 10), (2, 20); INSERT INTO qb VALUES (1, 100)" >/dev/null
cases <<'CASES'
SELECT COUNT(*) AS n FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|
SELECT COUNT(*) AS n, COUNT(j2.w) AS m FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|
SELECT COUNT(*) AS n FROM|j1 FULL JOIN j2 ON j1.k = j2.k|WHERE j2.w IS NULL
SELECT j1.v, j2.w FROM|j1 RIGHT JOIN j2 ON j1.k = j2.k|WHERE j1.v > 10 OR j2.w > 300
SELECT k, COUNT(*) AS n, SUM(w) AS s FROM|j1 FULL JOIN j2 USING (k)|GROUP BY k
SELECT DISTINCT j2.t FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|
SELECT TOP 3 j1.v, j2.w FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|ORDER BY 2 DESC, 1
SELECT TOP 2 j1.v, j2.w FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|
SELECT TOP 2, 3 j1.v, j2.w FROM|j1 FULL JOIN j2 ON j1.k = j2.k|
SELECT TOP 0 j1.v FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|
SELECT j1.v FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|ORDER BY j2.w DESC, j1.v
SELECT k, g, t, v, w FROM|j1 NATURAL JOIN j2|
SELECT j1.v, j2.w FROM|j1 JOIN j2 ON j1.k = j2.k OR j1.v = 10|
SELECT j1.v, j2.w FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|WHERE EXISTS (SELECT * FROM j2 x WHERE x.w = j2.w + 1)
SELECT j1.v FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|WHERE 1 = 0
SELECT j1.* FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|
SELECT J1.V FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|ORDER BY J2.W, 1
SELECT j1.g, COUNT(*) AS n FROM|j1 LEFT JOIN j2 ON j1.k = j2.k|GROUP BY j1.g HAVING MAX(j2.w) > 0 OR MIN(j1.v) > 25
SELECT "V1", w2, qa."my k" FROM|qa LEFT JOIN qb ON qa."my k" = qb."my k"|
SELECT v1 FROM|qa LEFT JOIN qb ON qa."my k" = qb."my k"|WHERE qb."my k" IS NULL
CASES
texts=()
for c in "${case_lines[@]}"; do
  IFS='|' read -r head join tail <<<"$c"
  texts+=(-c "$head $join, one1 $tail" -c "$head $join $tail")
done
sql_marked --null N "${texts[@]}"
for i in "${!case_lines[@]}"; do
  check "$(sorted_rows $((2 * i + 1)))" "$(sorted_rows $((2 * i + 2)))" "streamed: ${case_lines[i]//|/ }"
done
stream="SELECT COUNT(*) AS n FROM j1 LEFT JOIN j2 ON j1.k = j2.k"
out=$("$q" sql db --plan --verbose -c "$stream" 2>&1)
check "1|0" "$(plan_has "$out" 'Rows streamed from their build$')|$("$q" sql db --plan --verbose -c "$stream, one1" 2>&1 | grep -c 'Rows streamed')" \
  "the streamed join in the verbose plan log"

# A table far larger than the other with an index on its join column is
# read by index, not hashed: an explicit join merges the two in key order.
m1=$(seq 1 100 | sed 's/.*/(&)/' | paste -sd,)
m2=$(seq 2 2 1000 | sed 's/.*/(&)/' | paste -sd,)
"$q" sql db -c "CREATE TABLE m1 (k INT); CREATE TABLE m2 (k INT PRIMARY KEY); INSERT INTO m1 VALUES $m1; INSERT INTO m2 VALUES $m2" >/dev/null
merge="SELECT COUNT(*) AS n, COUNT(m2.k) AS m FROM m1 LEFT JOIN m2 ON m1.k = m2.k"
out=$("$q" sql db --plan -c "$merge" 2>&1); rc=$?
check $'n,m\n100,50|0|1|1' "$(printf '%s\n' "$out" | grep -v '^--' | paste -sd$'\n')|$rc|$(plan_has "$out" 'Merge join$')|$(plan_has "$out" 'Hash join deemed unsuitable')" \
  "merge join plan and rows"
check $'n,m\n100,50' "$("$q" sql db --batch -c "#I- $merge" 2>&1)" "the same with the optimizer off"
out=$("$q" sql db --plan -c "#I- $merge" 2>&1)
check "0" "$(plan_has "$out" 'Merge join$')" "no merge join with the optimizer off"

# Duplicates, Nulls and keys that one side skips over, on the merge join
# (an inner JOIN of one AND term becomes two FROM items: no merge; a
# preserved larger table is hashed).
"$q" sql db -c "INSERT INTO m1 VALUES (4), (4), (NULL), (1001); CREATE TABLE m3 (k INT PRIMARY KEY, v INT); INSERT INTO m3 VALUES $(seq 1 3 1500 | sed 's/.*/(&,&)/' | paste -sd,)" >/dev/null
cases <<'CASES'
SELECT m1.k, m2.k FROM m1 JOIN m2 ON m1.k = m2.k|0
SELECT m1.k, m2.k FROM m1 LEFT JOIN m2 ON m1.k = m2.k|1
SELECT m1.k, m3.v FROM m1 LEFT JOIN m3 ON m3.k = m1.k AND m3.v > 50|1
SELECT m1.k, m3.v FROM m1 JOIN m3 ON m1.k = m3.k AND m1.k < 50 OR m1.k = 3|0
SELECT m2.k, m1.k FROM m2 LEFT JOIN m1 ON m2.k = m1.k AND m1.k > 2|0
SELECT m1.k, m2.k FROM m1 FULL JOIN m2 ON m1.k = m2.k|0
CASES
texts "#I- "
sql_marked --batch --null N "${texts[@]}"
for i in "${!case_lines[@]}"; do want[i]=$(sorted_rows $((i + 1))); done
texts ""
sql_marked --plan --null N "${texts[@]}"
for i in "${!case_lines[@]}"; do
  c=${case_lines[i]}
  merges=0
  while IFS= read -r line; do [ "$line" != "Merge join" ] || merges=$((merges + 1)); done <<<"${plan[i + 1]}"
  rows_off=same
  [ "$(sorted_rows $((i + 1)))" = "${want[i]}" ] || rows_off="not the optimizer-off ones"
  check "same|${c##*|}" "$rows_off|$merges" "merged: ${c%|*} (rows|merge joins)"
done
exit $fail
