#!/usr/bin/env bash
# qrtool sql-tokens prints the scanner's tokens with positions, kinds, kind
# names and escaped texts, and reports an unreadable character on stderr.
set -u
q="$1"
fail=0
out=$(printf "select 'a\tb', \"x y\"\n  from t -- done\n" | "$q" sql-tokens) || { echo "FAIL sql-tokens exit $?"; exit 1; }
want='1:1 203 SELECT "select"
1:8 4 <character_string_literal> "'"'"'a\tb'"'"'"
1:13 31 , ","
1:15 6 <quoted_name> "\"x y\""
2:3 87 FROM "from"
2:8 1 <identifier> "t"
3:1 0 <eof> ""'
[ "$out" = "$want" ] || { echo "FAIL sql-tokens output:"; echo "$out"; fail=1; }
kept=$(printf 'a --c\r\n' | "$q" sql-tokens --keep)
echo "$kept" | grep -qx '1:2 11 <white_space> " "' || { echo "FAIL --keep: no white space"; fail=1; }
echo "$kept" | grep -qx '1:3 9 <comment2> "--c\\r"' || { echo "FAIL --keep: comment"; echo "$kept"; fail=1; }
err=$(printf 'a\nb | c' | "$q" sql-tokens 2>&1 >/dev/null)
rc=$?
[ $rc -eq 1 ] || { echo "FAIL invalid token exit $rc"; fail=1; }
[ "$err" = "Invalid token: error at line 2 pos 3" ] || { echo "FAIL message: $err"; fail=1; }
read_before=$(printf 'a\nb | c' | "$q" sql-tokens 2>/dev/null)
[ "$read_before" = '1:1 1 <identifier> "a"
2:1 1 <identifier> "b"' ] || { echo "FAIL tokens before the error: $read_before"; fail=1; }
"$q" sql-tokens --bad </dev/null >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL unknown option is not a usage error"; fail=1; }
exit $fail
