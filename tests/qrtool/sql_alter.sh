#!/usr/bin/env bash
# qrtool sql altering tables: a column added with a default that the rows
# there and new rows take; the column definition's CHECK and REFERENCES
# hold at once; an unknown character set in a CAST is refused; a CHECK that
# existing rows break is not added.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

got=$("$q" sql db --create --null NULL -c "CREATE TABLE p (id INT PRIMARY KEY, v VARCHAR(5) DEFAULT 'x' NOT NULL); INSERT INTO p (id) VALUES (1); SELECT ROUND(2.5) AS r, BROUND(2.5) AS b, CEILING(2.1) AS c FROM p; ALTER TABLE p ADD COLUMN n INT DEFAULT 5; INSERT INTO p (id) VALUES (2); TRY SIGNAL 'oops'; CATCH ERROR_MESSAGE() = 'oops' INSERT INTO p (id) VALUES (3); END; SELECT id, n FROM p WHERE id > 1 ORDER BY id" 2>err)
check "r,b,c
3,2,3

id,n
2,5
3,5|" "$got|$(cat err)" "a column added with a default"
check "5" "$("$q" sql db --no-header -c "SELECT n FROM p WHERE id = 1")" "the row there takes the default"

got=$("$q" sql db --continue -c "CREATE TABLE q (id INT PRIMARY KEY); ALTER TABLE p ADD COLUMN c INT CHECK (c > 0); INSERT INTO p (id, c) VALUES (7, -1); ALTER TABLE p ADD COLUMN m INT REFERENCES q (id); INSERT INTO p (id, m) VALUES (8, 99); SELECT id FROM p WHERE id > 6" 2>err)
rc=$?
check "id|1" "$got|$rc" "the added column's CHECK and REFERENCES refuse rows"
grep -q '^qrtool sql: statement 3, line 1: error 9751: .*CHECK CONSTRAINT "c > 0" failed' err ||
  { echo "FAIL the CHECK of an added column: $(cat err)"; fail=1; }
grep -q '^qrtool sql: statement 5, line 1: error 9733: .*Master record missing\.' err ||
  { echo "FAIL the reference of an added column: $(cat err)"; fail=1; }
check "2" "$(wc -l <err)" "only the two refused rows are errors"

got=$("$q" sql db --continue -c "ALTER TABLE p ALTER COLUMN v CAST AS VARCHAR(10) CHARACTER SET 'nosuch' IGNORE; ALTER TABLE p ADD CONSTRAINT big CHECK (id > 2); INSERT INTO p (id) VALUES (4); SELECT id FROM p ORDER BY id" 2>err)
check "id
1
2
3
4" "$got" "nothing refused is changed; a Null reference needs no master row"
check "qrtool sql: statement 1, line 1: error 15521: Invalid character set:nosuch" "$(head -n 1 err)" \
  "an unknown character set"
grep -q '^qrtool sql: statement 2, line 1: error 9751: ' err ||
  { echo "FAIL a CHECK the rows there break: $(cat err)"; fail=1; }
# The refused CAST left the column's size: six characters are still too many.
"$q" sql db -c "INSERT INTO p (id, v) VALUES (5, 'sixsix')" 2>err
check "1" "$?" "the column keeps its size after a refused CAST"
exit $fail
