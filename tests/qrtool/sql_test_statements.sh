#!/usr/bin/env bash
# ASSERT TABLE, TRY ... CATCH and SIGNAL from the shell: the first
# difference ASSERT reports in each of its orders, IGNORE ORDER, which CATCH
# handles an error and what ERROR_MESSAGE reads there, and errors no CATCH
# takes.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir db
table() {  # NAME FIELDS... < CSV
  local name=$1
  shift
  "$q" table-create "db/$name.qr1" "$@" >/dev/null && "$q" table-insert "db/$name.qr1" >/dev/null
}
printf 'a\n1\n2\n3\n' | table ta a:Int32
printf 'a\n1\n2\n3\n4\n' | table tb a:Int32
printf 'a\n3\n1\n2\n' | table tc a:Int32
printf 'a\n1\nNULL\n3\n' | table tn a:Int32
printf 'a\n1\nNULL\n3\n' | table tn2 a:Int32
printf 'A\n1\n2\n3\n' | table tu A:Int32
printf 'a\n1\n2\n3\n' | table tl a:Int64
printf 'a,b\n1,1\n2,2\n3,3\n' | table t2 a:Int32 b:Int32
printf 's\nx\n' | table s5 s:ShortString:5
printf 's\nx\n' | table s6 s:ShortString:6

run() { "$q" sql db "$@" 2>&1; }

out=$(run -c "ASSERT TABLE ta = TABLE tb"); rc=$?
check 'qrtool sql: statement 1, line 1: error 15520: Number of rows differ. Table ta has 3 rows whereas table tb has 4 rows|1' \
  "$out|$rc" "row counts, named as given"
out=$(run -c "ASSERT TABLE tb = TABLE ta IGNORE ORDER"); rc=$?
check 'qrtool sql: statement 1, line 1: error 15520: Number of rows differ. Table tb has 4 rows whereas table ta has 3 rows|1' \
  "$out|$rc" "row counts of sorted copies name the given tables"

# statement | what follows "error 15520: " (empty: ASSERT holds).
cases=(
  "ASSERT TABLE ta = TABLE ta|"
  "ASSERT TABLE tc = TABLE ta IGNORE ORDER|"
  "ASSERT TABLE tc = TABLE ta|Value of field 0 (a) differs in row 1 (3 vs 1)"
  "ASSERT TABLE tn = TABLE tn2|"
  "ASSERT TABLE tn = TABLE ta|Value of field 0 (a) differs in row 2 (<null> vs 2)"
  "ASSERT TABLE ta = TABLE tn|Value of field 0 (a) differs in row 2 (2 vs <null>)"
  "ASSERT TABLE tu = TABLE ta|The names of column #0 differs (A <> a)"
  "ASSERT TABLE ta = TABLE tl|The type of column #0 (a) differs"
  "ASSERT TABLE s5 = TABLE s6|The size of column #0 (s) differs"
  "ASSERT TABLE ta = TABLE t2|Column counts differ"
  # Values are compared before the row counts.
  "ASSERT TABLE tc = TABLE tb|Value of field 0 (a) differs in row 1 (3 vs 1)"
)
for c in "${cases[@]}"; do
  sql=${c%%|*}
  want=${c#*|}
  out=$(run -c "$sql"); rc=$?
  if [ -z "$want" ]; then
    check "|0" "$out|$rc" "$sql"
  else
    check "qrtool sql: statement 1, line 1: error 15520: $want|1" "$out|$rc" "$sql"
  fi
done
out=$(run -c "ASSERT TABLE ta = TABLE nosuch"); rc=$?
check 'qrtool sql: statement 1, line 1: error 15521: Error in statement: Unable to open table: "nosuch"|1' "$out|$rc" \
  "a table ASSERT cannot open"

# TRY ... CATCH: which handler runs, and what it sees.
out=$(run -c "TRY SIGNAL 'oops'; CATCH ERROR_MESSAGE() = 'oops' SELECT ERROR_MESSAGE() AS m FROM ta WHERE a = 1; END"); rc=$?
check $'m\noops|0' "$out|$rc" "a CATCH sees exactly the signalled text"
out=$(run -c "TRY SIGNAL 'a'; CATCH ERROR_MESSAGE() = 'b' SELECT 1 AS x FROM ta WHERE a = 1; CATCH ERROR_MESSAGE() = 'a' SELECT 2 AS x FROM ta WHERE a = 1; CATCH TRUE SELECT 3 AS x FROM ta WHERE a = 1; END"); rc=$?
check $'x\n2|0' "$out|$rc" "the first true CATCH handles, no later one"
out=$(run -c "TRY SIGNAL 'oops'; CATCH ERROR_MESSAGE() = 'other' END"); rc=$?
check 'qrtool sql: statement 1, line 1: error 15507: oops|1' "$out|$rc" "no true CATCH: the error goes on unchanged"
out=$(run -c "TRY SIGNAL 'oops'; CATCH TRUE END"); rc=$?
check '|0' "$out|$rc" "a CATCH without statements swallows the error"
out=$(run -c "TRY SELECT a FROM ta WHERE a = 2; CATCH TRUE SELECT 9 AS a FROM ta; END"); rc=$?
check $'a\n2|0' "$out|$rc" "no error: no handler runs"
out=$(run -c "TRY ASSERT TABLE ta = TABLE tb; CATCH ERROR_MESSAGE() LIKE 'Number of rows differ.%' SELECT ERROR_MESSAGE() AS m FROM ta WHERE a = 1; END"); rc=$?
check $'m\nNumber of rows differ. Table ta has 3 rows whereas table tb has 4 rows|0' "$out|$rc" \
  "an ASSERT failure is caught with its own text"
out=$(run -c "TRY SELECT zz FROM ta; CATCH ERROR_MESSAGE() LIKE '%zz%' SELECT 1 AS caught FROM ta WHERE a = 1; END"); rc=$?
check $'caught\n1|0' "$out|$rc" "a statement error is caught"
out=$(run -c "TRY SIGNAL 'first'; CATCH TRUE SIGNAL 'second'; END"); rc=$?
check 'qrtool sql: statement 1, line 1: error 15507: second|1' "$out|$rc" "an error inside a handler leaves the TRY"
out=$(run -c "TRY SIGNAL 'x'; CATCH 1 END"); rc=$?
check 'qrtool sql: statement 1, line 1: error 15520: CATCH phrases must be Boolean expressions|1' "$out|$rc" \
  "a CATCH that is not Boolean is refused before anything runs"
out=$(run --batch -c "TRY SIGNAL 'kept'; CATCH TRUE END; SELECT ERROR_MESSAGE() AS m FROM ta WHERE a = 1"); rc=$?
check $'m\nkept|0' "$out|$rc" "the message stays set after the TRY"
out=$(run -c "SIGNAL 'al' || 'one'"); rc=$?
check 'qrtool sql: statement 1, line 1: error 15507: alone|1' "$out|$rc" "SIGNAL of an expression"
exit $fail
