#!/usr/bin/env bash
# qrtool sql GROUP BY, HAVING and aggregates: result names, TOP over the
# aggregate paths, and the plan log of the grouped path and of the index
# scans (groups, distinct rows, MIN and MAX read at one end of an index).
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

out=$("$q" sql db --create --null NULL -c "CREATE TABLE a (k INT, x VARCHAR(3)); CREATE TABLE b (k INT, y VARCHAR(3)); INSERT INTO a VALUES (1,'a1'), (2,'a2'); INSERT INTO b VALUES (2,'b2'), (3,'b3'); SELECT k, COUNT(*) AS n FROM (SELECT a.k FROM a, b WHERE a.k = b.k OR b.k = 3) q GROUP BY k HAVING COUNT(*) > 1" 2>&1); rc=$?
check $'k,n\n2,2|0' "$out|$rc" "GROUP BY with HAVING over a derived table"

# COUNT of the group column leaves out the Null group's rows; TOP with a
# start past the one aggregate row leaves none.
out=$("$q" sql db --null NULL --continue -c "CREATE TABLE g (c INT, d INT); CREATE INDEX gi ON g (c); INSERT INTO g VALUES (NULL,1), (NULL,2), (1,3), (2,4), (2,5); SELECT c, COUNT(c) AS n, COUNT(*) AS m FROM g GROUP BY c ORDER BY c; SELECT TOP 1, 2 SUM(d) AS s FROM g" 2>&1); rc=$?
check $'c,n,m\nNULL,0,2\n1,1,1\n2,2,2\n\ns|0' "$out|$rc" "counts per group and TOP of an aggregate"

# COUNT(*) alone is named COUNT() unless named with AS.
out=$("$q" sql db -c "SELECT COUNT(*) FROM g; SELECT COUNT(*) AS n FROM g; SELECT COUNT(*) FROM g WHERE c > 1" 2>&1)
check $'COUNT()\n5\n\nn\n5\n\nEXPR\n2' "$out" "names of COUNT(*)"

# The plan log: lines that tell the path; timings left out.
plan() {
  "$q" sql db --plan --null NULL -c "$1" 2>&1 | grep -E '^-- (Grouped query|Groups written|Using index|Rows read)'
}
check $'-- Grouped query\n-- Using index "gi" to iterate.\n-- Rows read:5 Affected:0' \
  "$(plan "SELECT c, COUNT(*) FROM g GROUP BY c")" "COUNT per group from the index"
check $'-- Using index "gi" to iterate.\n-- Rows read:5 Affected:0' "$(plan "SELECT DISTINCT c FROM g")" \
  "DISTINCT from the index"
check $'-- Grouped query\n-- Groups written:0\n-- Rows read:5 Affected:0' \
  "$(plan "SELECT c, SUM(d) FROM g GROUP BY c HAVING SUM(d) > 100")" "HAVING False for every group"
check $'-- Grouped query\n-- Groups written:3\n-- Rows read:5 Affected:0' \
  "$(plan "SELECT d, COUNT(*) FROM g WHERE d > 2 GROUP BY d")" "groups of the sorted intermediate table"
# Groups gathered in a hash while the rows are read, only the groups sorted.
check $'-- Grouped query\n-- Grouping through a hash of the groups\n-- Groups written:3\n-- Rows read:5 Affected:0' \
  "$("$q" sql db --plan -c "SELECT d, COUNT(*) FROM g WHERE d > 2 GROUP BY d ORDER BY d" 2>&1 |
    grep -E '^-- (Grouped query|Grouping through|Groups past|Groups written|Rows read)')" "groups through a hash"
# The extreme at one end of the index: Nulls at the low end are passed over.
check '-- Rows read:1 Affected:0' "$(plan "SELECT MAX(c) FROM g")" "MAX of an indexed column reads one row"
check '-- Rows read:3 Affected:0' "$(plan "SELECT MIN(c) FROM g")" "MIN passes over the Nulls"
check '-- Rows read:0 Affected:0' "$(plan "SELECT COUNT(*) FROM g")" "COUNT(*) reads no row"

# The verbose lines of the grouped path.
out=$("$q" sql db --plan -c "#V+ SELECT d, COUNT(*) FROM g GROUP BY d" 2>&1 |
  grep -E '^-- (Building sorted|Elapsed \(intermediate result\):[0-9]+$|Grouping result|Elapsed \(grouping\):[0-9]+$)' |
  sed 's/:[0-9]*$/:N/')
check $'-- Building sorted intermediate result\n-- Elapsed (intermediate result):N\n-- Grouping result\n-- Elapsed (grouping):N' \
  "$out" "verbose lines of the grouped path"
exit $fail
