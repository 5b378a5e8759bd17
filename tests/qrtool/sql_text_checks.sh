#!/usr/bin/env bash
# qrtool sql over what a statement's text and values may hold: text that is
# not UTF-8 is refused with where it goes wrong, a NUL in a literal is
# refused rather than cut, a text variable keeps its declared length, and a
# table file no cursor can open does not hold up dropping another table.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

"$q" sql db --create -c "CREATE TABLE t (id INT, v VARCHAR(10), n NVARCHAR(10))" || fail=1
# run FILE: the first stderr line and the status of `qrtool sql -f FILE`.
run() {
  "$q" sql db -f "$1" >out 2>err
  local rc=$?
  printf '%s|%s' "$(head -n 1 err)" "$rc"
}
rows() { "$q" sql db -c "SELECT COUNT(*) FROM t" | tail -n 1; }

# Each bad sequence in a literal: stray bytes, an overlong '/', a surrogate,
# a sequence cut short, a value past U+10FFFF; the column counts characters.
while IFS='|' read -r bytes line pos byte what; do
  printf "INSERT INTO t VALUES (1, 'é$bytes', 'x')" >bad.sql
  check "qrtool sql: error 15510: Invalid UTF-8 in the statement text at line $line pos $pos (byte $byte)|1" \
    "$(run bad.sql)" "$what"
done <<'CASES'
\xff\xfeb|1|28|28|stray bytes
\xc0\xaf|1|28|28|an overlong form
\xed\xa0\x80|1|28|28|a surrogate
\xe2\x82'|1|28|28|a sequence cut short
\xf4\x90\x80\x80|1|28|28|past U+10FFFF
CASES
printf "SELECT 1;\n  SELECT 'ok \xe2\x82\xac \xff'" >bad.sql
check "qrtool sql: error 15510: Invalid UTF-8 in the statement text at line 2 pos 16 (byte 27)|1" "$(run bad.sql)" \
  "the position of a later line, counted in characters"
check "0" "$(rows)" "nothing stored from a refused text"
out=$("$q" sql db -c $'INSERT INTO t VALUES (1, \'a\xff\', \'x\')' 2>&1)
check "qrtool sql: error 15510: Invalid UTF-8 in the statement text at line 1 pos 28 (byte 27)|0" "$out|$(rows)" \
  "text given with -c"

# Through a served engine over tcp://, as a client script sends it: the bad
# text is refused before it leaves, a NUL (which travels) by the server.
mkdir work
timeout 120 "$q" serve --engine server --alias "Work=$PWD/work" --port 0 --ready-file ready >/dev/null 2>serve.err &
pid=$!
trap 'kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 600); do [ -s ready ] && break; sleep 0.05; done
via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' ready)
printf "INSERT INTO T VALUES (2, 'a\0b')" >nul.sql
printf "session S timeout=5000\nS open D Name Work\nD build T Id:Int32 Name:ShortString:8
D exec-direct X \"INSERT INTO T VALUES (1, 'a\xff\xfeb')\"\n" >bad.script
printf "session S timeout=5000\nS open D Name Work\nD exec-direct X @nul.sql\nD cursor C T\nC count\n" >nul.script
out=$("$q" contract-run --via "$via" bad.script 2>&1)
rc=$?
check "line 4: Invalid UTF-8 in the statement text at line 1 pos 28 (byte 27)|2" "$(tail -n 1 <<<"$out" | sed 's/^qrtool contract-run: //')|$rc" \
  "invalid UTF-8 sent by a client script"
out=$("$q" contract-run --via "$via" nul.script 2>&1)
grep -q '^error=15510 ' <<<"$out" && grep -q '^ok count=0$' <<<"$out" ||
  { echo "FAIL a NUL sent over the wire is refused by the server: $out"; fail=1; }
kill "$pid" 2>/dev/null

# A NUL in a literal would be stored cut at it: refused whole, into either
# kind of text column; well-formed text goes in as it is.
printf "INSERT INTO t VALUES (2, 'a\0b', 'x')" >nul.sql
check "qrtool sql: error 15510: Invalid token: error at line 1 pos 26|1" "$(run nul.sql)" \
  "a NUL in a byte-string literal"
printf "INSERT INTO t VALUES (2, 'x', 'a\0b')" >nul.sql
check "qrtool sql: error 15510: Invalid token: error at line 1 pos 31|1" "$(run nul.sql)" \
  "a NUL in a national literal"
printf "INSERT INTO t VALUES (3, 'aé€b', 'aé€b')" >good.sql
check "|0" "$(run good.sql)" "well-formed text"
check $'id,v,n\n3,aé€b,aé€b' "$("$q" sql db -c "SELECT * FROM t")" "only the well-formed row is stored, whole"

# A text variable holds at most its declared length, as a column does.
out=$("$q" sql db --batch -c "DECLARE s VARCHAR(100) DEFAULT 'x'; DECLARE i INT DEFAULT 0;
WHILE i < 10 DO SET s = s || s; SET i = i + 1; END WHILE" 2>&1)
check "qrtool sql: statement 1, line 1: error 15521: Source string data is too wide (128) for the target field (100) [Variable: s]|1" \
  "$out|$?" "doubling a VARCHAR(100) stops past 100"
out=$("$q" sql db --batch -c "DECLARE s NVARCHAR(3); SET s = 'abc'; SELECT s FROM #DUMMY" 2>&1)
check $'s\nabc|0' "$out|$?" "a NVARCHAR(3) variable takes 3 characters"
out=$("$q" sql db --batch -c "DECLARE s NVARCHAR(3); SET s = 'abcd'" 2>&1)
check "qrtool sql: statement 1, line 1: error 15521: Source string data is too wide (4) for the target field (3) [Variable: s]|1" \
  "$out|$?" "a NVARCHAR(3) variable refuses 4"

# A file of the folder that no cursor can open does not hold up a DROP of
# another table; a table some readable table refers to is still kept.
"$q" sql db -c "CREATE TABLE victim (a INT); CREATE TABLE m (id INT PRIMARY KEY); CREATE TABLE d (mid INT REFERENCES m (id))" ||
  fail=1
echo junk >db/junk.qr1
out=$("$q" sql db -c "DROP TABLE victim" 2>&1)
check "|0|1" "$out|$?|$([ -e db/victim.qr1 ]; echo $?)" "victim dropped beside an unreadable file"
[ "$(cat db/junk.qr1)" = junk ] || { echo "FAIL the unreadable file is left as it was"; fail=1; }
out=$("$q" sql db -c "DROP TABLE m" 2>&1)
check "qrtool sql: statement 1, line 1: error 15521: The table \"m\" cannot be dropped. It is referred to from the table \"d\"|1" \
  "$out|$?" "a referenced table is kept"
exit $fail
