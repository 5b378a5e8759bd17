#!/usr/bin/env bash
# qrtool sql with stored routines, views and triggers: what one process
# creates the next reads back from the routine tables and runs; table
# functions give the rows of each call's own arguments; drops keep their
# kind; triggers are kept but never fire; LOG and views write their plan
# lines.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

run() {
  "$q" sql "$@" >out 2>err
  rc=$?
  printf '%s|%s|%s' "$(cat err)" "$(cat out)" "$rc"
}

"$q" sql db --create -c "CREATE TABLE a (k INT); INSERT INTO a VALUES (1), (2); CREATE TABLE b (k INT, t VARCHAR(5)); INSERT INTO b VALUES (2, 'x'), (3, 'y')" ||
  { echo "FAIL the tables"; exit 1; }

got=$(run db -c "CREATE FUNCTION sq(v INT) RETURNS INT RETURN v * v; CREATE VIEW av AS SELECT k, sq(k) AS s FROM a; CREATE PROCEDURE addb(IN v INT) MODIFIES SQL DATA BEGIN INSERT INTO b VALUES (v, 'p'); END; CALL addb(7); SELECT k, s FROM av ORDER BY k; SELECT COUNT(*) AS c FROM b")
check "|k,s
1,1
2,4

c
3|0" "$got" "a function, a view and a procedure made and used in one batch"

got=$(run db -c "SELECT sq(3) AS n FROM a WHERE k = 1; CALL addb(8); SELECT COUNT(*) AS c FROM b")
check "|n
9

c
4|0" "$got" "the routines read back and run by a second process"

got=$(run db -c "CREATE TABLE lg (k INT); CREATE FUNCTION ge(m INT) RETURNS TABLE READS SQL DATA RETURN SELECT k FROM a WHERE k >= m; CREATE PROCEDURE fill2() MODIFIES SQL DATA BEGIN DECLARE i INT DEFAULT 0; WHILE i < 2 DO SET i = i + 1; INSERT INTO lg SELECT k FROM TABLE(ge(i)) AS t; END WHILE; END; CALL fill2(); SELECT k, COUNT(*) AS n FROM lg GROUP BY k ORDER BY k")
check "|k,n
1,1
2,2|0" "$got" "a table function called in a loop gives each call's rows"

got=$(run db -c "SELECT ge(1) AS x FROM a")
check "qrtool sql: statement 1, line 1: error 15521: Invalid function call||1" "$got" \
  "a table function used as a value"

got=$(run db --continue -c "CREATE FUNCTION f1() RETURNS INT RETURN 1; CREATE PROCEDURE dropper() BEGIN DROP PROCEDURE f1; END; CALL dropper(); SELECT f1() AS v FROM a WHERE k = 1")
check "qrtool sql: statement 3, line 1: error 15520: No procedure found with the name \"f1\"|v
1|1" "$got" "DROP PROCEDURE stored in a routine drops no function"

got=$(run db --continue -c "CREATE TABLE tl (m INT); CREATE TABLE src (m INT); INSERT INTO src VALUES (1); CREATE TRIGGER tr1 AFTER DELETE ON b BEGIN INSERT INTO tl SELECT m FROM src; END; DELETE FROM b WHERE k = 3; SELECT COUNT(*) AS n FROM tl; DROP TABLE src")
check "qrtool sql: statement 7, line 1: error 15521: The table \"src\" cannot be dropped. It is referred to from the trigger \"tr1\"|n
0|1" \
  "$got" "a trigger never fires and keeps its tables"

got=$(run db --plan -c "LOG('a', NULL, 'b')")
printf '%s\n' "$(cat out)" | grep -qx -- '-- a, <null>, b' || { echo "FAIL the LOG line: $(cat out)"; fail=1; }
got=$(run db --plan -c "LOG('a', NULL, 2.5, CAST('2024-01-02' AS DATE), TRUE)")
printf '%s\n' "$(cat out)" | grep -qx -- "-- a, <null>, 2.5, DATE'2024-01-02', TRUE" ||
  { echo "FAIL LOG writes values as a text cast does: $(cat out)"; fail=1; }
got=$(run db -c "LOG(1)")
check "||0" "$got" "LOG without the plan log writes nothing"

got=$(run db -c "CREATE VIEW named (x, y) AS SELECT k, s FROM av; SELECT * FROM named WHERE x = 2; SELECT * FROM av WHERE k = 2")
check "|x,y
2,4

k,s
2,4|0" "$got" "a view's column list names its columns, else the query's names stay"

got=$(run db --plan -c "#V+ SELECT k FROM av WHERE k = 1")
grep -q -- '^-- View definition:CREATE VIEW av AS ' out || { echo "FAIL the verbose view line: $(cat out)"; fail=1; }
got=$(run db --plan -c "SELECT k FROM av WHERE k = 1")
grep -q 'View definition' out && { echo "FAIL the view line without verbose logging: $(cat out)"; fail=1; }
# A view over a view over a view: each is opened once when the statement
# is prepared and once when it runs, not once more per level.
"$q" sql db -c "CREATE VIEW d1 AS SELECT k FROM a; CREATE VIEW d2 AS SELECT k FROM d1; CREATE VIEW d3 AS SELECT k FROM d2" ||
  { echo "FAIL the chain of views"; fail=1; }
got=$(run db --plan -c "#V+ SELECT k FROM d3 WHERE k = 2")
check "6" "$(grep -c -- '^-- View definition:' out)" "a chain of views opens each view once per run"
check "k,2" "$(grep -v -- '^--' out | tr '\n' ',' | sed 's/,$//')" "the chain's rows"
exit $fail
