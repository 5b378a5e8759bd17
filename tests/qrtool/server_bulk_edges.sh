#!/usr/bin/env bash
# qrtool srv bulk verbs at their edges: a batch with BLOBs (a stored BLOB's
# bytes after the record, an offset to them in the field, empty and missing
# BLOBs null), an empty batch stored, a copy between tables that differ only
# in their field names, a count task whose filter rejects every record, and
# copies into tables whose rules refuse a record.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir d
dir=$(cd d && pwd -P)
out=$("$q" srv <<EOF | tail -n +12
engine start
session S
S open D path $dir
D build T Id:Int32 Note:BlobMemo
D build U Num:Int32 Text:BlobMemo
D cursor C T
D cursor U1 U
C insert 1,hello
C insert 2,
C insert 3,null
C first
C batch-get blobs out=$tmp/b.bin
C copy U1 blobs=1
U1 first
U1 next
U1 blob-get 1
U1 batch-put hex:0000000000000000
U1 count
C filter Id > 50
C count-async 4 K
K wait
K status
EOF
)
check "$(printf 'ok status=8706 count=3 bytes=81\nok\nok\nok 1,length=5\nok length=5 data=hello\nok\nok count=3\nok handle=1\nok\nok result=0 read=0 written=0 percent=0 finished=1\nok finished=1 result=0 total=3 read=0 written=0 percent=0')" \
  "$out" "batches with BLOBs, an empty batch, a copy by position, a count of nothing"
# Header (status 8706, 3 entries); entry 1: the record with the BLOB field
# holding the offset 28 of its bytes in the stream, then their length and
# the bytes; entries 2 and 3: the record alone, the BLOB field null; the
# length word of the read that found the end.
check "0222000003000000""19000000""010000001c00000000000000fc000000""0500000068656c6c6f" \
  "$(xxd -p "$tmp/b.bin" | tr -d '\n' | cut -c1-74)" "the first entry of a batch with BLOBs"
check "10000000""020000000000000000000000fe000000""10000000""030000000000000000000000fe000000""10000000" \
  "$(xxd -p "$tmp/b.bin" | tr -d '\n' | cut -c75-)" "empty and null BLOBs in a batch"
check "ok records=3" "$("$q" table-verify "$dir/U.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the copy is sound"

# A copy loads records: the target's required field holds for it, asked to
# validate or not, into an empty indexed table (the records appended, the
# keys built at the end) and record by record; the copy is refused whole,
# naming the source record, and the target keeps nothing.
out=$("$q" srv <<EOF 2>&1 | tail -n +13
engine start
session S
S open D path $dir
D build P Id:Int32 Name:ShortString:10
D build R Id:Int32 Name:ShortString:10 --required Name --index ById:Id:unique
D build W Id:Int32 Name:ShortString:10 --required Name
D cursor C P
D cursor CR R
D cursor CW W
C insert 1,a
C insert 2,null
C insert 3,c
C copy CR validate=0
CR count
C copy CR
C copy CW validate=0
CW count
EOF
)
refused='error=9732 Field validation "$required" for field "Name" failed: Field value required. (record 2 of the source)'
check "$(printf '%s\nok count=0\n%s\n%s\nok count=0' "$refused" "$refused" "$refused")" "$out" \
  "copies into tables whose required field a source record lacks"
for t in R W; do
  check "ok records=0" "$("$q" table-verify "$dir/$t.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "$t after its refused copies"
done

exit $fail
