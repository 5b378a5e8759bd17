#!/usr/bin/env bash
# qrtool srv bulk verbs: counts as tasks and the task verbs, batches read
# and stored, copies, deletes of every record and table streams.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# A count the engines know is a task finished at once: every mode, its
# status and its 26-byte record (the ticks vary: only the rest is compared).
fresh
out=$(srv <<EOF
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
C insert 1,a
C insert 2,b
C insert 3,c
C count-async 0 K
K wait
K status
K status-raw
K cancel
C count-async 1 K1
K1 wait percent=50
C index ById
C range from=2 to=3
C count-async 2 K2
K2 wait
C count-async 4 K4
K4 wait
close C
K4 status
EOF
)
check "$(printf 'ok\nok result=0 read=3 written=3 percent=100 finished=1\nok finished=1 result=0 total=3 read=3 written=3 percent=100')" \
  "$(echo "$out" | sed -n 9,11p)" "count-async 0, wait and status"
raw=$(echo "$out" | sed -n 12p)
check "030000000300000003000000000000006401" "$(echo "$raw" | cut -c24-60)" "status-raw: total, read, written, result, percent, finished"
check 52 "$(echo -n "${raw#ok hex=}" | wc -c)" "status-raw is 26 bytes"
check "$(printf 'ok\nok\nok result=0 read=3 written=3 percent=100 finished=1\nok index=1\nok\nok\nok result=0 read=2 written=2 percent=66 finished=1\nok\nok result=0 read=2 written=2 percent=66 finished=1\nok\nok finished=1 result=0 total=3 read=2 written=2 percent=66')" \
  "$(echo "$out" | sed -n 13,23p)" "modes 1, 2 and 4; a task outlives its cursor"

# Script errors: a mode out of range, a name taken, missing arguments, an
# unknown task verb, a percent out of range, a time-out on a task.
for bad in "C count-async 5 K2" "C count-async 0 C" "C count-async 0" "K frob" "K wait percent=101" "K timeout 5"; do
  srv >/dev/null 2>"$tmp/err" <<EOF
engine start
session S
S open D path $dir
D cursor C T
C count-async 0 K
$bad
EOF
  check 2 $? "script error: $bad"
done

# Two records of length 20 in one batch: the header, two entries of 4 + 20
# bytes and the length word of the read that found the end; the stream
# stored into a table of the same layout gives both records.
fresh
check "$(printf 'ok\nok\nok\nok status=8706 count=2 bytes=60\nok\n  Id,Name\n  1,a\n  2,b\nok count=2\nok\nerror=9986 Invalid parameter.\nok count=2\nok status=0 count=0 bytes=8\nok status=0 count=1 bytes=32\nok status=8705 count=0 bytes=12')" \
  "$(srv <<EOF | tail -n 15
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:11 --index ById:Id:unique
D build U Id:Int32 Name:ShortString:11
D cursor C T
D cursor C2 U
C insert 1,a
C insert 2,b
C first
C batch-get out=$tmp/b.bin
C2 batch-put $tmp/b.bin
C2 scan
C first
C2 batch-put hex:000000000100000018000000
C2 count
C batch-get max-bytes=8
C batch-get max-bytes=9
C batch-get max-records=1 backward
EOF
)" "batch-get and batch-put"

# Copies: every record with its memo (blobs=1) or without (blobs=0); the
# refusals of another layout, the same table and an unknown BLOB mode.
# Deletes of every record within a range, then of all; inside a transaction
# that is rolled back nothing is gone.
fresh
check "$(printf 'ok\nok\nok 1,a,length=5\nok length=5 data=hello\nok 2,b,NULL\nok count=2\nok\nok count=4\nerror=15488 The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal places have been specified.\nerror=15489 The cursors may not reference the same table for this operation.\nerror=9986 Invalid parameter.\nok count=4\nok index=1\nok\nok\nok\nok\nok count=2\nok\nok\nok count=0\nok\nok count=2\nok\nok count=0')" \
  "$(srv <<EOF | tail -n 25
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:11 Note:BlobMemo --index ById:Id:unique
D build U Id:Int32 Name:ShortString:11 Note:BlobMemo --index ById:Id
D build V Id:Int32
D cursor C T
D cursor C2 U
D cursor C3 V
C insert 1,a,hello
C insert 2,b,null
C copy C2 blobs=1
C2 first
C2 next
C2 blob-get 2
C2 next
C2 count
C copy C2 validate=0
C2 count
C copy C3
C copy C
C copy C2 blobs=2
C2 count
C2 index ById
C2 range from=2
C2 first
C2 delete-all
C2 range-reset
C2 count
D start
C2 delete-all
C2 count
D rollback
C2 count
C delete-all
C count
EOF
)" "copy and delete-all"

# Table streams: written, replaced (names without case), read, listed,
# deleted; the dictionary stream is listed and read but not overwritten or
# deleted; a write in a transaction rolled back is gone.
fresh
check "$(printf '  DICT\nok count=1\nok\nok\nok\n  X\n  Y\n  DICT\nok count=3\nok length=5 data=again\nerror=8712 Could not find object.\nok\nerror=8712 Could not find object.\nerror=9986 Invalid parameter.\nerror=9986 Invalid parameter.\nok\nok\nok\n  X\n  DICT\nok count=2')" \
  "$(srv <<EOF | tail -n 21
engine start
session S
S open D path $dir
D build T Id:Int32
D cursor C T
C stream-list
C stream-write X hello
C stream-write Y "two words"
C stream-write x again
C stream-list
C stream-read X
C stream-read Z
C stream-delete Y
C stream-delete Y
C stream-write DICT junk
C stream-delete dict
D start
C stream-write Q q
D rollback
C stream-list
EOF
)" "table streams"
check "ok records=0" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the table is sound after its streams"

exit $fail
