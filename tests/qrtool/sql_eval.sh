#!/usr/bin/env bash
# qrtool sql-eval: values, truth values, errors with positions from the
# expression's start, and usage errors.
set -u
q="$1"
. "$(dirname "$0")/check.sh"

out=$("$q" sql-eval --fields 'a:Int32,b:Double' --row '3,0.5' 'a * 2 + b' 'a / 2' 'a = 3 AND b > 1' 'a > 5 OR TRUE')
check $'qrtDouble 6.5\nqrtInt64 1\nqrtBoolean FALSE\nqrtBoolean TRUE' "$out" "arithmetic and conditions"

out=$("$q" sql-eval --fields 'a:Int32' --row NULL 'a + 1' 'a = 1 OR a = 2')
check $'qrtInt64 NULL\nqrtBoolean UNKNOWN' "$out" "null row"

out=$("$q" sql-eval 'zz = 1'); rc=$?
check 'error: Error in statement: Unable to resolve the identifier \"zz\" at line 1, pos 1' "$out" "unresolved name"
check 1 "$rc" "unresolved name exit"

# Value formats: texts escaped, bytes in upper-case hex, exponents without
# "+" and leading zeros, Currency without trailing zeros, dates and times.
out=$("$q" sql-eval --fields 's:WideString:10,c:Currency,x:ByteArray:4,f:Double,d:Date,t:DateTime' \
  --row '"a""b\",12.5000,hex:00ff,1e20,2024-02-29,2024-02-29 10:11:12.250' \
  's' 'c' 'x' 'f' 'f / 1e27' "d + INTERVAL '1' DAY" 't' 'NOT (s = 1.5)' 2>/dev/null)
check $'qrtWideString "a\\"b\\\\"\nqrtCurrency 12.5\nqrtByteArray hex:00FF\nqrtDouble 1E20\nqrtDouble 1E-7\nqrtDate 2024-03-01\nqrtDateTime 2024-02-29 10:11:12.250\nerror: Type mismatch (qrtWideString <> qrtDouble) when comparing  at line 1, pos 8( s, 1.5) ' \
  "$out" "value formats"

# Several rows, parameters, a variable that shadows a field, stdin, and the
# evaluation going on after an error.
out=$(printf 'a * ?\na / 0\nv + a\n' | "$q" sql-eval --fields a:Int32 --row 4 --row -2 --param Int32=10 --var 'a:Int64=100' --var 'v:Int32=1' -)
check $'qrtInt64 1000\nqrtInt64 1000\nerror: Division by 0.\\r\\nOperand source:  0\nerror: Division by 0.\\r\\nOperand source:  0\nqrtInt64 101\nqrtInt64 101' "$out" "rows, params, variables"

out=$("$q" sql-eval --fields 'a:Int64' --row 9223372036854775807 'a + 1' '-a - 2' 'a - 1')
check $'error: Integer overflow\nerror: Integer overflow\nqrtInt64 9223372036854775806' "$out" "overflow"

# --agg: one line per EXPR over all rows as one group.
out=$("$q" sql-eval --agg --fields 'v:Double' --row 1 --row 3 --row NULL 'AVG(v)' 'COUNT(*)' 'COUNT(v)')
check $'qrtDouble 2\nqrtInt64 3\nqrtInt64 2' "$out" "aggregates"
out=$("$q" sql-eval --agg --fields 'i:Int32,s:NullString:9' --row '1,b' --row '2," a "' --row '2,B' \
  'AVG(i)' 'SUM(DISTINCT i)' 'LIST(s)' 'v + 1' 'SUM(s)' 2>/dev/null); rc=$?
check $'qrtInt32 1\nqrtInt64 3\nqrtNullString "a, b"\nerror: Error in statement: Unable to resolve the identifier \\\"v\\\" at line 1, pos 1\nerror: Error in statement: The SUM aggregate function requires a numeric expression as its argument.' "$out" "aggregate kinds and errors"
check 1 "$rc" "aggregate error exit"

# Syntax errors count from the expression.
out=$("$q" sql-eval '1 +' | cut -c1-35)
check 'error: Syntax error at line 1 pos 4' "$out" "syntax error position"

# Literals, operators and names that each had their own fault: BLOB
# literals as bytes (compared and joined bytewise), a date the calendar
# refuses, a call of an unknown function, a sign before text, and the
# position of an unreadable token at its first character.
while IFS='@' read -r expr want; do
  out=$("$q" sql-eval "$expr" 2>/dev/null)
  check "$want" "$out" "[$expr]"
done <<'CASES'
X'0102' || X'03'@qrtBlob hex:010203
[1F]@qrtBlob hex:1F
X'41' < X'61'@qrtBoolean TRUE
X'1F' = [1F]@qrtBoolean TRUE
X'01' || 'a'@error: Error in statement: Operator/operand mismatch at line 1, pos 7
DATE '2009-02-30'@error: Error in statement: Syntax error in date literal at line 1, pos 6
TIME '25:00:00'@error: Error in statement: Syntax error in time literal
foo(1) = 1@error: Unknown function:foo at line 1, pos 1
- '1'@error: Error in statement: Operator/operand mismatch
a = 'x@error: Invalid token: error at line 1 pos 5
  'x@error: Invalid token: error at line 1 pos 3
CASES
out=$("$q" sql-eval --var 'c:NullString:5:1=ab' --var 'w:WideString:4:1=a' --var 'v:NullString:5=ab' c w v)
check $'qrtNullString "ab   "\nqrtWideString "a   "\nqrtNullString "ab"' "$out" "fixed CHAR variables are blank-padded"

# A fraction of a second reads as one: .5 is 500 ms, .05 is 50 ms.
out=$("$q" sql-eval --fields 't:Time,d:DateTime' --row '10:11:12.5,2024-02-29 10:11:12.05' 't' 'd')
check $'qrtTime 10:11:12.500\nqrtDateTime 2024-02-29 10:11:12.050' "$out" "fractions of a second"

for bad in "--fields t:Time --row 10:11:12.5000 t" "--fields t:Time --row 10:11:12.-5 t" "--fields a:Nope x" "--fields a:Int32 --row 99999999999 a" "--fields a:Int32 --row 1,2 a" "--bogus a" "--locale x a" "--fields a:Int32"; do
  # shellcheck disable=SC2086
  "$q" sql-eval $bad >/dev/null 2>"$PWD/err.$$"; rc=$?
  check 2 "$rc" "usage error for [$bad]"
  grep -q '^qrtool sql-eval: ' "$PWD/err.$$" || { echo "FAIL no reason for [$bad]"; fail=1; }
done
rm -f "$PWD/err.$$"
exit $fail
