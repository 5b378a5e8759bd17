#!/usr/bin/env bash
# qrtool sql CONTAINS over a full-text index made by table-create --fulltext:
# words, AND, AND NOT, OR groups, a leading NOT, the refusals, and a search
# that follows the table's changes.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir ft
"$q" table-create ft/docs.qr1 Nr:Word32 Title:ShortString:40 --fulltext Title >/dev/null
"$q" sql ft -c "INSERT INTO docs VALUES (1,'alpha beta'), (2,'gamma delta'), (3,'beta gamma')" >/dev/null

out=$("$q" sql ft -c "SELECT Nr FROM docs WHERE CONTAINS(FtTokens, 'beta') ORDER BY Nr; SELECT Nr FROM docs WHERE CONTAINS(FtTokens, 'gamma' AND NOT 'delta')" 2>&1); rc=$?
check $'Nr\n1\n3\n\nNr\n3|0' "$out|$rc" "a word; a word without another"

# Records without a word: only a search that begins with NOT finds them.
"$q" sql ft -c "INSERT INTO docs VALUES (4, ''), (5, NULL)" >/dev/null

out=$("$q" sql ft -c "SELECT Nr FROM docs WHERE CONTAINS(FtLocation, 'beta')" 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15520: The index "FtLocation" is not a full-text index. Only full-text indices can be used in a CONTAINS clause|1' \
  "$out|$rc" "an index that is not full-text"

# Each search against the rows it must give (ORDER BY: the records come in
# the set's own order).
while IFS='|' read -r search want; do
  out=$("$q" sql ft -c "SELECT Nr FROM docs WHERE CONTAINS(FtTokens, $search) ORDER BY Nr" 2>&1); rc=$?
  check "$want|0" "$(printf '%s' "$out" | tail -n +2 | paste -sd' ')|$rc" "CONTAINS(FtTokens, $search)"
done <<'CASES'
'beta' AND 'gamma'|3
'alpha' OR 'delta'|1 2
'beta' AND NOT 'alpha' OR 'delta'|2 3
NOT 'beta'|2 4 5
NOT 'beta' AND NOT 'delta'|4 5
'gamma' OR NOT 'alpha'|2 3 4 5
'gamma' AND 'alpha'|
'omega'|
'beta' OR 'beta'|1 3
''|
CASES

# The search is the whole condition: TOP, aggregates and a parameter-free
# expression as the word; the index follows updates and deletes.
out=$("$q" sql ft -c "SELECT COUNT(*) AS n FROM docs WHERE CONTAINS(FtTokens, 'gam' || 'ma'); UPDATE docs SET Title = 'alpha' WHERE Nr = 3; DELETE FROM docs WHERE Nr = 1; SELECT Nr FROM docs WHERE CONTAINS(FtTokens, 'alpha' OR 'beta') ORDER BY Nr; SELECT COUNT(*) AS n FROM (SELECT TOP 1 Nr FROM docs WHERE CONTAINS(FtTokens, 'gamma' OR 'alpha')) q" 2>&1); rc=$?
check $'n\n2\n\nNr\n3\n\nn\n1|0' "$out|$rc" "aggregate, changes, TOP"

# Only the whole condition of a single-table query may be a search.
while IFS='|' read -r sql want; do
  out=$("$q" sql ft -c "$sql" 2>&1); rc=$?
  check "$want|1" "$(printf '%s' "$out" | sed 's/^qrtool sql: statement 1, line 1: //')|$rc" "$sql"
done <<'CASES'
SELECT Nr FROM docs WHERE Nr = 1 AND CONTAINS(FtTokens, 'beta')|error 15521: Combining separate CONTAINS clauses with AND in a single table expression is not currently supported
SELECT Nr FROM docs WHERE Nr = 1 OR CONTAINS(FtTokens, 'beta')|error 15521: Combining separate CONTAINS phrases with OR in a single table expression is not currently supported
SELECT d.Nr FROM docs d, docs e WHERE CONTAINS(FtTokens, 'beta')|error 15521: CONTAINS cannot be called in this context
SELECT Nr FROM docs WHERE CONTAINS(NoSuch, 'beta')|error 9997: Unable to set active index to "NoSuch" on table "docs". Reason: Index does not exist.
CASES
exit $fail
