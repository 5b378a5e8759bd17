#!/usr/bin/env bash
# qrtool sql changing rows: a table made in SQL, filled, changed inside and
# outside explicit transactions and ATOMIC blocks, where a failing statement
# undoes itself alone; a transaction left open is rolled back; a crash in
# the commit of a statement keeps the statements committed before it.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# A message's lines are printed as lines, never as a literal \r\n.
key='error 9729: Key violation.~Operation: Insert~File: '
# The first three stderr lines joined by ~, cut after the file name's
# start; stdout; status.
run() {
  "$q" sql "$@" >out 2>err
  rc=$?
  printf '%s|%s|%s' "$(head -n 3 err | sed 's/File: .*/File: /' | paste -sd'~')" "$(cat out)" "$rc"
}

got=$(run db --create --continue -c "CREATE TABLE p (id INT PRIMARY KEY, v VARCHAR(5) DEFAULT 'x' NOT NULL); INSERT INTO p (id) VALUES (1); INSERT INTO p VALUES (1, 'y'); START TRANSACTION; UPDATE p SET v = 'z' WHERE id = 1; ROLLBACK; SELECT id, v FROM p")
check "qrtool sql: statement 3, line 1: $key|id,v
1,x|1" "$got" "a key violation, then an update rolled back"
check 'Index: "$SQL$PRIMARYKEY$INDEX#0"~Key: 1~RefNr: ' "$(sed -n 4,6p err | sed 's/RefNr: .*/RefNr: /' | paste -sd'~')" \
  "the key lines name the index, key and record"
grep -q $'\r' err && { echo "FAIL a carriage return in the error: $(cat -A err)"; fail=1; }

got=$(run db --counts -c "UPDATE p SET v = 'w' WHERE id > 0")
check "|-- rows affected: 1|0" "$got" "rows affected by an update"

# The column list keeps the parser from merging the two INSERTs: the second
# fails alone and the transaction goes on.
got=$(run db --continue -c "START TRANSACTION; INSERT INTO p VALUES (2, 'a'); INSERT INTO p (id, v) VALUES (1, 'b'); COMMIT; SELECT id FROM p ORDER BY id")
check "qrtool sql: statement 3, line 1: $key|id
1
2|1" "$got" "a failing statement inside a transaction undoes itself alone"

got=$(run db --continue -c "BEGIN ATOMIC INSERT INTO p VALUES (3, 'a'); INSERT INTO p VALUES (1, 'b'); END; SELECT id FROM p ORDER BY id")
check "qrtool sql: statement 1, line 1: $key|id
1
2|1" "$got" "an ATOMIC block undoes every row when one fails"

got=$(run db -c "START TRANSACTION; INSERT INTO p VALUES (4, 'q')")
check "qrtool sql: an open transaction was rolled back||0" "$got" "a transaction left open"
got=$(run db -c "SELECT id FROM p ORDER BY id")
check "|id
1
2|0" "$got" "the open transaction's row is gone"

# A snapshot transaction changes no table, but its queries still sort and
# gather rows in work tables of their own.
got=$(run db --continue -c "START TRANSACTION SNAPSHOT; SELECT DISTINCT id FROM p ORDER BY id DESC; DELETE FROM p; COMMIT; SELECT id FROM p ORDER BY id")
check "qrtool sql: statement 3, line 1: error 10763: Table is read only.|id
2
1

id
1
2|1" "$got" "a query in a snapshot transaction"

# A text too long for its column is refused, not cut; a failing UPDATE in
# the middle of a transaction changes nothing and the transaction goes on
# to its COMMIT.
got=$(run db -c "INSERT INTO p VALUES (5, 'toolong')")
check "qrtool sql: statement 1, line 1: error 15521: Source string data is too wide (7) for the target field (5) [Field: v]||1" \
  "$got" "a text too long for its column"
got=$(run db --continue -c "START TRANSACTION; UPDATE p SET id = id + 10 WHERE id = 2; UPDATE p SET v = 'toolong'; COMMIT; SELECT id, v FROM p ORDER BY id")
check "qrtool sql: statement 3, line 1: error 15521: Source string data is too wide (7) for the target field (5) [Field: v]|id,v
1,w
12,a|1" "$got" "a failing UPDATE inside a transaction"

# BLOCKSIZE gives the table file's block size: four blocks make a new
# table's file.
"$q" sql blocks --create -c "CREATE TABLE b8 BLOCKSIZE 8 (a INT); CREATE TABLE b4 (a INT)" >/dev/null
check "32768 16384" "$(stat -c %s blocks/b8.qr1) $(stat -c %s blocks/b4.qr1)" "BLOCKSIZE 8 and the default"
case "$("$q" table-verify blocks/b8.qr1)" in "ok records="*) ;; *) echo "FAIL table-verify of an 8K-block table"; fail=1 ;; esac

# A crash in the commit of the second of two INSERTs: before the journal is
# complete the second row is lost, after the tables are written it stays;
# the first row is there either way.
"$q" sql crash --create -c "CREATE TABLE t (a INT)" >/dev/null || { echo "FAIL making t"; fail=1; }
for case in journal-written:1 journal-complete:1 tables-written:1,2; do
  point=${case%%:*}
  rm -rf c && cp -r crash c
  QR_CRASH_AT=$point:2 "$q" sql c -c "INSERT INTO t VALUES (1); INSERT INTO t (a) VALUES (2)" >/dev/null 2>&1
  check 3 $? "qrtool sql ends at $point"
  got=$("$q" sql c --no-header -c "SELECT a FROM t ORDER BY a" | paste -sd, -)
  check "${case#*:}" "$got" "rows after a crash at $point"
done
exit $fail
