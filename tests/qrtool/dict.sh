#!/usr/bin/env bash
# qrtool dict-sample / dict-dump / dict-roundtrip / layout / keylen answer
# from the dictionary library.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check "offsets=0,1,5 logical=16 data=16 record=20" "$("$q" layout Boolean Int32 ShortString:10)" "layout"
check "offsets=0,1,5 logical=6 data=8 record=12" "$("$q" layout boolean int32 char)" "layout rounds the data length"
check "offsets=0,1,5 logical=6 data=6 record=12" "$("$q" layout --dict-version 1 Boolean Int32 Char)" "layout v1"
check "offsets=0,7,23 logical=26 data=28 record=32" "$("$q" layout FmtBCD:10 Guid ByteArray:3)" "layout bcd"
check "26" "$("$q" keylen comp Int32 ShortString:20)" "keylen comp"
check "25" "$("$q" keylen nonull Int32 ShortString:20)" "keylen nonull"
check "46" "$("$q" keylen comp WideString:20 Int16 Boolean)" "keylen wide"

"$q" dict-sample all > "$tmp/all" || fail=1
check "equal=1 identical=1" "$("$q" dict-roundtrip "$tmp/all")" "roundtrip all"
check "equal=1 identical=1" "$("$q" dict-sample new | "$q" dict-roundtrip -)" "roundtrip new from stdin"
# The legacy sample is the same dictionary once rewritten; only its form differs, and it says so.
out=$("$q" dict-sample legacy | "$q" dict-roundtrip -); rc=$?
check 0 "$rc" "roundtrip legacy exit status"
check "equal=1 identical=0" "$(echo "$out" | head -n 1)" "roundtrip legacy"
case "$out" in *"form: the input is the legacy form"*) ;; *) echo "FAIL roundtrip legacy unexplained: $out"; fail=1 ;; esac
dump=$("$q" dict-dump "$tmp/all")
check "check: ok" "$(echo "$dump" | tail -n 1)" "dump of all validates"
check "    field 2 \"WideLetter\" qrtWideChar units=1 decimals=0 offset=2 length=2 required=0 hidden=0 description=\"The WideLetter field\" id=23" \
  "$(echo "$dump" | grep 'field 2 "WideLetter"')" "dump field line"
check "check: QuarlDB: FieldsDescriptor requires a minimum of one field [\$2713/10003]" \
  "$("$q" dict-sample new | "$q" dict-dump - | tail -n 1)" "dump of new"
"$q" dict-sample new | "$q" dict-dump - >/dev/null && { echo "FAIL dump of a dictionary failing its check exits 0"; fail=1; }

# A damaged stream gives the library's exact message.
head -c 40 "$tmp/all" > "$tmp/cut"
out=$("$q" dict-dump "$tmp/cut" 2>&1); rc=$?
check "qrtool: $tmp/cut: not a dictionary stream: Stream read error" "$out" "truncated dump"
check 1 "$rc" "truncated dump exit code"
printf 'QuarlDB' > "$tmp/bad"
check "qrtool: $tmp/bad: not a dictionary stream: Invalid property value" "$("$q" dict-roundtrip "$tmp/bad" 2>&1)" "no frame"

"$q" layout Nonsense >/dev/null 2>&1 && { echo "FAIL unknown type accepted"; fail=1; }
"$q" layout --dict-version 4 Int32 >/dev/null 2>&1 && { echo "FAIL version 4 accepted"; fail=1; }
"$q" keylen other Int32 >/dev/null 2>&1 && { echo "FAIL unknown key kind accepted"; fail=1; }
"$q" dict-sample nothing >/dev/null 2>&1 && { echo "FAIL unknown sample accepted"; fail=1; }
exit $fail
