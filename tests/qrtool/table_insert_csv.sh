#!/usr/bin/env bash
# qrtool table-insert reading CSV as spreadsheets write it: empty values,
# a byte-order mark, another separator, a duplicate key named by its line,
# progress on a terminal; table-create's default extension.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

check "created=T.qr1 fields=5 record=28 block_size=4096" \
  "$("$q" table-create T Id:Int32 N:Int32 S:ShortString:10 D:Date B:Boolean --index ById:Id:unique)" \
  "a name without an extension gets .qr1"
[ -f T.qr1 ] || { echo "FAIL T.qr1 not made"; fail=1; }

# OPTIONS@INPUT (printf expands it)@SCAN ROW of the record inserted
while IFS='@' read -r options input want; do
  rm -f T.qr1
  "$q" table-create T.qr1 Id:Int32 N:Int32 S:ShortString:10 D:Date B:Boolean --index ById:Id:unique >/dev/null
  # shellcheck disable=SC2086
  out=$(printf "$input" | "$q" table-insert T.qr1 $options 2>&1)
  check "inserted 1" "$out" "insert [$options $input]"
  check "$want" "$("$q" table-scan T.qr1 | tail -n 1)" "row of [$options $input]"
done <<'CASES'
@Id,N,S,D,B\n1,,,,\n@1,NULL,"",NULL,NULL
--empty-null@Id,N,S,D,B\n1,,,,\n@1,NULL,NULL,NULL,NULL
@Id,S\n1,""\n@1,NULL,"",NULL,NULL
@\xef\xbb\xbfId,N\n1,2\n@1,2,NULL,NULL,NULL
--separator ;@\xef\xbb\xbfId;N\n1;\n@1,NULL,NULL,NULL,NULL
--separator ;@Id;S;D\n1;"a;b";2024-02-29\n@1,NULL,a;b,2024-02-29,NULL
CASES

# A duplicate key stops the load at its line and stores nothing of it.
rm -f T.qr1
"$q" table-create T.qr1 Id:Int32 --index ById:Id:unique >/dev/null
printf 'Id\n40\n41\n\n42\n43\n42\n44\n' | "$q" table-insert T.qr1 >/dev/null 2>err; rc=$?
check 1 "$rc" "duplicate key exit status"
check "qrtool: standard input: line 7: key violation on index ById, key 42 in T.qr1 (code 9729)" "$(cat err)" "duplicate key names its line"
check "Id" "$("$q" table-scan T.qr1)" "nothing stored after a duplicate key"

"$q" table-insert T.qr1 --separator ';;' </dev/null >/dev/null 2>&1; check 2 "$?" "a separator of two characters"

# Progress only on a terminal, and only for a long load.
if command -v script >/dev/null 2>&1; then
  rm -f T.qr1
  "$q" table-create T.qr1 Id:Int32 >/dev/null
  { echo Id; seq 1 100001; } >rows.csv
  script -qc "'$q' table-insert T.qr1 < rows.csv" /dev/null >tty.out
  grep -q 'table-insert: 100000 rows' tty.out || { echo "FAIL no progress on a terminal: $(tr '\r' '|' <tty.out)"; fail=1; }
  "$q" table-insert T.qr1 <rows.csv >/dev/null 2>pipe.err
  check "" "$(cat pipe.err)" "no progress without a terminal"
fi
# A table made by SQL keeps its rules under table-insert: a row without a
# required value, or one its CHECK refuses, stops the load whole and is
# named by its line; a load that keeps them goes in.
"$q" sql rules --create -c "CREATE TABLE customers (id INT CHECK (id > 0), name VARCHAR(40) NOT NULL, city VARCHAR(20))" ||
  { echo "FAIL the SQL table"; fail=1; }
while IFS='@' read -r input want; do
  out=$(printf "$input" | "$q" table-insert rules/customers.qr1 2>&1)
  check "$want" "$out|$?" "table-insert keeps the rules: $input"
done <<'EOF2'
id,city\n31,Kayes\n@qrtool: standard input: line 2: Field validation "$required" for field "name" failed: Field value required. (code 9732)|1
id,name\n1,ann\n2,NULL\n@qrtool: standard input: line 3: Field validation "$required" for field "name" failed: Field value required. (code 9732)|1
id,name\n1,ann\n-1,bob\n@qrtool: standard input: line 3: Fields validation "$SQL$DEFAULTCHECK0" failed: CHECK CONSTRAINT "id > 0" failed (code 9751)|1
id,name,city\n1,ann,Kayes\n@inserted 1|0
EOF2
check "1" "$("$q" sql rules --no-header -c "SELECT COUNT(*) FROM customers")" "only the load the rules keep went in"
exit $fail
