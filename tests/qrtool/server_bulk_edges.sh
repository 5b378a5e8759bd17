#!/usr/bin/env bash
# qrtool srv bulk verbs at their edges: a batch with BLOBs (a stored BLOB's
# bytes after the record, an offset to them in the field, empty and missing
# BLOBs null), an empty batch stored, a copy between tables that differ only
# in their field names, and a count task whose filter rejects every record.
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

exit $fail
