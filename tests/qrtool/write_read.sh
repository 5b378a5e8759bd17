#!/usr/bin/env bash
# qrtool write / read: the writer's bytes and what the reader finds.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
check "03 C8 00" "$("$q" write int 200)" "int 200"
check "02 FF" "$("$q" write int -1)" "int -1"
check "04 70 11 01 00" "$("$q" write int 70000)" "int 70000"
check "13 00 00 00 00 01 00 00 00" "$("$q" write int64 4294967296)" "int64 2^32"
check "02 05" "$("$q" write int64 5)" "small int64"
check "06 03 61 62 63" "$("$q" write string abc)" "string"
check "06 01 E9" "$("$q" write string é)" "string in the ANSI code page"
check "12 02 00 00 00 61 00 62 00" "$("$q" write wstring ab)" "wstring"
check "15 00 00 00 00 00 00 F8 3F" "$("$q" write double 1.5)" "double"
check "05 00 00 00 00 00 00 00 80 FF 3F" "$("$q" write ext 1)" "ext"
check "09" "$("$q" write bool true)" "bool"
check "08" "$("$q" write bool false)" "bool false"
check "07 04 54 71 72 58" "$("$q" write ident TqrX)" "ident"
check "0D" "$("$q" write ident NIL)" "ident nil"
long=$("$q" write string "$(printf 'x%.0s' $(seq 256))")
check "0C 00 01 00 00" "${long:0:14}" "256-byte string"

check "tag=3 200
tag=18 ab
tag=1 (list)
tag=0 (end)
tag=20 é
tag=13 nil" "$("$q" read "03C800 1202000000 61006200 01 00 1402000000C3A9 0D")" "read values"
out=$("$q" read 0CF0FFFF7F41); rc=$?
check "Stream read error" "$out" "huge length"
check 1 "$rc" "huge length exit code"
check "Invalid property value" "$("$q" read 16)" "unknown tag"
check "tag=2 1
Invalid property value" "$("$q" read 0201 0CFFFFFFFF)" "negative length after a value"
"$q" write int x >/dev/null 2>&1 && { echo "FAIL write int x accepted"; fail=1; }
"$q" write float 1 >/dev/null 2>&1 && { echo "FAIL unknown kind accepted"; fail=1; }
"$q" read 0 >/dev/null 2>&1 && { echo "FAIL odd hex accepted"; fail=1; }
exit $fail
