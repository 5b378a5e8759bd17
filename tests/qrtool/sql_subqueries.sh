#!/usr/bin/env bash
# qrtool sql sub-queries: IN, EXISTS and ALL/ANY with their Null rules,
# EXISTS in a select item, the IN flattening and the EXISTS rewrite as
# --verbose shows them, and what --live reports.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

"$q" sql db --create -c "CREATE TABLE a (k INT, x VARCHAR(5)); CREATE TABLE b (k INT, y VARCHAR(5)); INSERT INTO a VALUES (1, 'a1'), (2, 'a2'); INSERT INTO b VALUES (2, 'b2'), (3, 'b3')" >/dev/null

out=$("$q" sql db -c "SELECT q.k FROM a q WHERE q.k IN (SELECT k FROM b WHERE y = 'b3'); SELECT k FROM a WHERE EXISTS (SELECT * FROM b WHERE b.k = a.k); SELECT k FROM a WHERE k > ALL (SELECT k FROM b WHERE k < 3)" 2>&1); rc=$?
check $'k\n\nk\n2\n\nk|0' "$out|$rc" "a flattened IN keeps its WHERE; EXISTS; ALL"

out=$("$q" sql db --null NULL -c "CREATE TABLE c3 (v INT); INSERT INTO c3 VALUES (NULL), (5); SELECT k FROM a WHERE NOT k > ALL (SELECT v FROM c3) ORDER BY k; SELECT k FROM a WHERE NOT k > ANY (SELECT v FROM c3) ORDER BY k; SELECT k, CASE WHEN EXISTS (SELECT * FROM b WHERE b.k = a.k) THEN 1 ELSE 0 END AS hit FROM a WHERE k > 0 ORDER BY k" 2>&1); rc=$?
check $'k\n1\n2\n\nk\n\nk,hit\n1,0\n2,1|0' "$out|$rc" "ALL and ANY over a Null row; EXISTS in a select item"

# The rewrites as the verbose plan shows them: result lines, then whether a
# "New form:" line names the derived table (and keeps the WHERE).
rewrite() {
  local out
  out=$("$q" sql db --verbose -c "$1" 2>&1)
  printf '%s' "$out" | grep -v '^--' | tr '\n' ';'
  printf '%s' "$out" | grep -q '^-- *New form:.*flattened_in_table_1' && printf 'flattened'
  printf '%s' "$out" | grep '^-- *New form:.*flattened_in_table_1' | grep -q "'b3'" && printf "+b3"
  printf '%s' "$out" | grep -q 'flattened_in_table_' || printf 'none'
}
check 'k;2;flattened' "$(rewrite "SELECT q.k FROM a q WHERE q.k IN (SELECT k FROM b)")" "IN flattened"
check 'k;flattened+b3' "$(rewrite "SELECT q.k FROM a q WHERE q.k IN (SELECT k FROM b WHERE y = 'b3')")" \
  "IN flattened with the sub-query's WHERE"
check 'k;1;none' "$(rewrite "SELECT q.k FROM a q WHERE q.k NOT IN (SELECT k FROM b)")" "NOT IN is not flattened"
out=$("$q" sql db --verbose -c "SELECT k FROM a WHERE EXISTS (SELECT * FROM b WHERE b.k = a.k)" 2>&1)
check 'k;2;|-- New form:SELECT  k FROM a WHERE a.k IN (SELECT DISTINCT  k FROM b);' \
  "$(printf '%s' "$out" | grep -v '^--' | tr '\n' ';')|$(printf '%s' "$out" | grep '^-- New form:')" "EXISTS becomes IN"

# Errors of the sub-query services.
out=$("$q" sql db --continue -c "SELECT (SELECT k FROM b) AS z FROM a; SELECT k FROM a WHERE k IN (SELECT k, y FROM b)" 2>&1); rc=$?
check $'qrtool sql: statement 1, line 1: error 15521: Scalar sub-query expected:"SELECT  k FROM b". First two row values in sub-query result were: (2),(3)\nqrtool sql: statement 2, line 1: error 15521: Error in IN clause: Single-column query expected|1' \
  "$out|$rc" "two rows for a value; two columns for IN"

# Live results: a cursor on the table (its own columns, or chosen and
# computed ones through a mapping); an order no index gives is a copy.
"$q" sql db -c "CREATE TABLE p (id INT PRIMARY KEY, v VARCHAR(5)); INSERT INTO p VALUES (1, 'x'), (2, 'y')" >/dev/null
out=$("$q" sql db --live -c "SELECT * FROM p WHERE id = 1; SELECT id, v || '!' AS w FROM p WHERE id = 2; SELECT * FROM p ORDER BY v" 2>&1); rc=$?
check $'id,v\n1,x\n-- live: yes\n\nid,w\n2,y!\n-- live: yes\n\nid,v\n1,x\n2,y\n-- live: no|0' "$out|$rc" "--live"
out=$("$q" sql db --live --plan -c "SELECT * FROM p ORDER BY v" 2>&1)
check '-- Query is ordered in a way that does not match an existing index, live request cannot be satisfied' \
  "$(printf '%s' "$out" | grep 'live request cannot be satisfied$')" "the refusal in the plan"
# Refusals the engine's own tests cannot reach: INTO, and a table named
# through its database.
for c in "SELECT * INTO #t FROM p|Query has INTO clause" "SELECT * FROM db.p|Table is not part of the current default database"; do
  out=$("$q" sql db --live --plan -c "${c%%|*}" 2>&1)
  check "-- ${c#*|}, live request cannot be satisfied" \
    "$(printf '%s' "$out" | grep 'live request cannot be satisfied$')" "the refusal of ${c%%|*}"
done
# A statement that is no query prints no live line.
out=$("$q" sql db --live -c "SELECT k FROM a WHERE k IN (SELECT k FROM b); UPDATE a SET x = 'z' WHERE k = 3" 2>&1); rc=$?
check $'k\n2\n-- live: no|0' "$out|$rc" "--live after a copied result"

exit $fail
