#!/usr/bin/env bash
# The built-in functions from the shell: each argument check on both sides
# of its bound, Null arguments, result types, the texts of TOSTRING, and the
# functions in select items and WHERE; where the SQL is common, the same
# answers as SQLite.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

out=$("$q" sql-eval --now '2024-02-29 10:30:00' 'ROUND(2.5)' 'ROUND(-2.5)' 'BROUND(2.5)' 'BROUND(3.5)' 'CEILING(2.1)' \
  'FLOOR(2.9)' 'MOD(7, 3)' 'MOD(NULL, 2)' 'POWER(2, 0.5)' 'CHR(321)' "TOSTRINGLEN('abcdef', 3)" 'TOSTRING(NULL)' \
  'CURRENT_DATE' 'CHR(0)' 'SQRT(-1)' "ABS('x')" 2>/dev/null); rc=$?
check 'qrtDouble 3
qrtDouble -3
qrtDouble 2
qrtDouble 4
qrtDouble 3
qrtDouble 2
qrtInt32 1
qrtInt32 NULL
qrtDouble 1.41421353816986
qrtChar "A"
qrtNullString "abc"
qrtNullString "<null>"
qrtDate 2024-02-29
error: The CHR function does not accept 0 as an argument.
error: The SQRT function only accepts argument values greater or equal to zero
error: The ABS function only accepts numeric argument values|1' "$out|$rc" "the functions' values and errors"

# expression | the line sql-eval prints for it.
int='only accepts argument values in the INTEGER range'
cases=(
  # Null arguments give Null (typed by the class or the argument); TOSTRING
  # is the exception.
  "ABS(NULL)|qrtInt32 NULL"
  "COS(NULL)|qrtDouble NULL"
  "MOD(2, NULL)|qrtInt32 NULL"
  "POWER(NULL, 1)|qrtDouble NULL"
  "ODD(NULL)|qrtBoolean UNKNOWN"
  "CHR(NULL)|qrtChar NULL"
  # Bounds, each side.
  "CEILING(2147483647)|qrtInt32 2147483647"
  "CEILING(2147483647.5)|error: The CEILING function $int"
  "CEILING(-2147483648)|qrtInt64 -2147483648"
  "CEILING(-2147483648.5)|error: The CEILING function $int"
  "FLOOR(2147483647.5)|error: The FLOOR function $int"
  "FLOOR(-2147483648)|qrtInt64 -2147483648"
  "CHR(1) = CHR(257)|qrtBoolean TRUE"
  "CHR(-1)|error: The CHR function does not accept 0 as an argument."
  "NCHR(65)|qrtWideChar \"A\""
  "NCHR(65535) = NCHR(65535)|qrtBoolean TRUE"
  "NCHR(65536)|error: The NCHR function only accepts argument values in the WORD range"
  "NCHR(-1)|error: The NCHR function only accepts argument values in the WORD range"
  "SQRT(0)|qrtDouble 0"
  "SQRT(-0.001)|error: The SQRT function only accepts argument values greater or equal to zero"
  # The numeric check reads the type, whatever the text holds; ATAN says
  # ARCTAN.
  "ABS('1')|error: The ABS function only accepts numeric argument values"
  "ATAN('1')|error: The ARCTAN function only accepts numeric argument values"
  "ATAN2(1, '0')|error: The ARCTAN2 function only accepts numeric argument values"
  "MOD('7', 2)|error: The MOD function only accepts numeric argument values"
  "MOD(7, 0)|error: Division by zero"
  "MOD(-7, 3)|qrtInt32 -1"
  "ATAN2(1, 0)|qrtDouble 1.5707963267949"
  "ATN2(1, 0)|qrtDouble 1.5707963267949"
  "ATAN2(NULL, 0)|qrtDouble NULL"
  "ABS(-2)|qrtInt32 2"
  "ROUND(2.4999)|qrtDouble 2"
  "BROUND(-2.5)|qrtDouble -2"
  "ORD('A')|qrtInt32 65"
  "ORD('AB')|error: Error in argument to ORD standard function. A string with length 1 expected"
  "ORD('')|error: Error in argument to ORD standard function. A string with length 1 expected"
  "ORD(5)|error: Error in argument to ORD standard function. String type expected"
  "TOSTRINGLEN('ab', 5)|qrtNullString \"ab\""
  "TOSTRINGLEN('ab', 0)|qrtNullString \"\""
  "TOSTRING(X'0A1B')|qrtNullString \"[0A1B]\""
  "EQUIVALENT(NULL, NULL)|qrtBoolean TRUE"
  "EQUIVALENT(NULL, 1)|qrtBoolean FALSE"
  "EQUIVALENT(1, NULL)|qrtBoolean FALSE"
  "EQUIVALENT(1, 1.0)|qrtBoolean TRUE"
  "ODD(3)|qrtBoolean TRUE"
  "PI|qrtDouble 3.14159265358979"
  "RAND() >= 0 AND RAND() < 1|qrtBoolean TRUE"
  "TOSTRING(NEWGUID()) LIKE '{________-____-____-____-____________}'|qrtBoolean TRUE"
  "NEWGUID() <> NEWGUID()|qrtBoolean TRUE"
  "ERROR_MESSAGE()|error: The ERROR_MESSAGE function may only be called from within a CATCH phrase"
  # No database: no user, no auto-increment value yet.
  "LASTAUTOINC|qrtWord32 NULL"
  "INSERTING OR UPDATING OR DELETING|qrtBoolean FALSE"
  "LN(0)|error: Invalid floating point operation"
  "ABS(1, 2)|error: Incorrect number of arguments between declaration and use:ABS"
  "nosuch(1)|error: Unknown function:nosuch at line 1, pos 1"
)
for c in "${cases[@]}"; do
  expr=${c%|*}
  out=$("$q" sql-eval "$expr" 2>/dev/null)
  check "${c##*|}" "$out" "[$expr]"
done

# TOSTRING of date and time values by the argument's type.
out=$("$q" sql-eval --fields 't:Time,d:Date,s:DateTime' --row '10:11:12.5,2024-02-29,2024-02-29 01:02:03.004' \
  'TOSTRING(t)' 'TOSTRING(d)' 'TOSTRING(s)')
check $'qrtNullString "10:11:12.500"\nqrtNullString "2024-02-29"\nqrtNullString "2024-02-29 01:02:03.004"' "$out" \
  "TOSTRING of a time, a date and a timestamp"

# In a statement: select items and WHERE, against a table.
mkdir db
"$q" table-create db/t.qr1 a:Int32 b:Double s:ShortString:10 >/dev/null
printf 'a,b,s\n1,2.5,Ab\n-7,-2.5,cD\n3,NULL,NULL\n10,0.4,xy\n' | "$q" table-insert db/t.qr1 >/dev/null
out=$("$q" sql db --null N -c "SELECT a, ROUND(b) AS r, BROUND(b) AS e, UPPER(s) AS u FROM t WHERE ABS(a) > 2 AND MOD(a, 2) <> 0 AND LOWER(s) = 'cd'" 2>&1); rc=$?
check $'a,r,e,u\n-7,-3,-2,CD|0' "$out|$rc" "functions in select items and WHERE"
out=$("$q" sql db -c "SELECT CURRENT_DATE AS d, PI AS p, USER AS u FROM t WHERE a = 1" 2>&1); rc=$?
check "d,p,u;$(date -u +%Y-%m-%d),3.141592653589793,\"\";|0" "$(printf '%s' "$out" | tr '\n' ';');|$rc" \
  "functions without arguments in a select list"
out=$("$q" sql db -c "SELECT ABS(s) FROM t" 2>&1); rc=$?
check 'qrtool sql: statement 1, line 1: error 15521: The ABS function only accepts numeric argument values|1' "$out|$rc" \
  "an argument check fails the statement"

if command -v sqlite3 >/dev/null; then
  sqlite3 peer.db "CREATE TABLE t (a INT, b DOUBLE, s VARCHAR(10));
    INSERT INTO t VALUES (1,2.5,'Ab'),(-7,-2.5,'cD'),(3,NULL,NULL),(10,0.4,'xy');"
  # ours | the peer's spelling.
  common=(
    "SELECT a, UPPER(s), LOWER(s) FROM t WHERE ABS(a) >= 3 ORDER BY a|SELECT a, upper(s), lower(s) FROM t WHERE abs(a) >= 3 ORDER BY a"
    "SELECT a, MOD(a, 3) FROM t WHERE MOD(a, 2) = 1 OR MOD(a, 2) = -1 ORDER BY a|SELECT a, a % 3 FROM t WHERE a % 2 <> 0 ORDER BY a"
    "SELECT a FROM t WHERE ROUND(b) = 3 OR ROUND(b) = -3 ORDER BY a|SELECT a FROM t WHERE round(b) IN (3, -3) ORDER BY a"
    "SELECT a, ABS(a) FROM t WHERE UPPER(s) LIKE 'A%' OR LOWER(s) = 'xy' ORDER BY a|SELECT a, abs(a) FROM t WHERE upper(s) LIKE 'A%' OR lower(s) = 'xy' ORDER BY a"
  )
  check_sql_peer "${common[@]}"
fi
exit $fail
