#!/usr/bin/env bash
# qrtool key-build and key-compare: key bytes and key order from the shell.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
# Null flag byte, then the Int32 slot and the 11-byte short-string slot.
check "FC050000000361626300000000000000" "$("$q" key-build "Int32,ShortString:10:desc" "5,abc")" "two-field key"
check "FF00000000" "$("$q" key-build "Int32" "NULL")" "null key"
check "-1" "$("$q" key-compare "Int32:desc" "3" "2")" "descending"
check "-1" "$("$q" key-compare "Word32" "1" "4294967295")" "unsigned"
check "0" "$("$q" key-compare "NullString:10:ci" "abc" "ABC")" "ignore case"
check "-1" "$("$q" key-compare "WideString:10:locale=0x0407" "é" "f")" "locale"
check "-1" "$("$q" key-compare "Int32,Int32" "NULL,5" "1,NULL")" "nulls on top"
check "1" "$("$q" key-compare --nulls bottom "Int32,Int32" "NULL,5" "1,3")" "nulls at the bottom"
"$q" key-build "Int32" "1,2" >/dev/null 2>&1
check "1" "$?" "value count"
"$q" key-build "Int32:bogus" "1" >/dev/null 2>&1
check "1" "$?" "bad option"
"$q" key-compare "Int32" "1" >/dev/null 2>&1
check "2" "$?" "usage"
# The vectors of tests/dictionary/bookmark_vectors.py.
check "ok" "$("$q" bookmark-check "Int32" 1 1071D40101000000040100002A0000000000000005000000FE07000000)" "bookmark"
check "10021" "$("$q" bookmark-check "Int32" 2 1071D40101000000040100002A0000000000000005000000FE07000000)" "foreign"
check "10021" "$("$q" bookmark-check "Int32" 1 1071D40101000000040100002A0000000000000005000000FE08000000)" "altered"
check "ok" "$("$q" bookmark-check 20EFBD00FFFFFFFF02000100FBFFFFFFFFFFFFFF00000000)" "no index"
check "10021" "$("$q" bookmark-check 20EFBD00FFFFFFFF)" "short"
exit $fail
