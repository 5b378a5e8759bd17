#!/usr/bin/env bash
# qrtool errmsg / fieldtype answer from the library for any input.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
check "QuarlDB: Table does not exist. [\$2728/10024]" "$("$q" errmsg 10024)" "errmsg 10024"
check "QuarlDB: No associated index. [\$2A0C/10764]" "$("$q" errmsg 0x2A0C)" "errmsg hex"
check "QuarlDB: Unknown (server exception object has unknown error code) [\$3C01/15361]" "$("$q" errmsg 15361)" "errmsg 15361"
check "60" "$("$q" errmsg --category 15521)" "category"
check "34" "$("$q" errmsg --category $((0x10000 + 8709)))" "category low bits"
check "qrtBlob|qrtBLOB|BLOB|BINARY LARGE OBJECT|BINARY LARGE OBJECT" "$("$q" fieldtype 19)" "fieldtype 19"
check "qrtInterval|qrtInterval|Interval||" "$("$q" fieldtype 18)" "fieldtype 18"
check "qrtNullString|qrtNullString|NullString|CHARACTER|CHARACTER VARYING" "$("$q" fieldtype 24)" "fieldtype 24"
for n in $(seq 0 30); do
  out=$("$q" fieldtype "$n"); [ "$(echo "$out" | tr -cd '|' | wc -c)" = 4 ] || { echo "FAIL fieldtype $n: $out"; fail=1; }
done
for bad in 31 -1 x; do
  if "$q" fieldtype "$bad" >/dev/null 2>&1; then echo "FAIL fieldtype $bad accepted"; fail=1; fi
done
"$q" errmsg >/dev/null 2>&1 && { echo "FAIL errmsg without code accepted"; fail=1; }
exit $fail
