#!/usr/bin/env bash
# qrtool srv bulk verbs: counts as tasks and the task verbs, batches read
# and stored, copies, deletes of every record and table streams.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

srv() { "$q" srv "$@"; }
fresh() { rm -rf "$tmp/d" && mkdir "$tmp/d" && dir=$(cd "$tmp/d" && pwd -P); }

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

exit $fail
