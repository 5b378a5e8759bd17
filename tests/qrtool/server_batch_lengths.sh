#!/usr/bin/env bash
# qrtool srv batch-put: a stream is stored only when each entry holds exactly
# a record of the table (with a bookmark and BLOB blocks where a batch read
# put them); records of a table with a longer record are refused whole.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
mkdir d
dir=$(cd d && pwd -P)

# W's records are 10 bytes longer than T's: refused with nothing stored,
# inside a transaction too (which still commits); batches of T itself,
# with and without bookmarks, are stored.
check "$(printf 'ok status=8706 count=2 bytes=%s\nerror=9986 Invalid parameter.\nok count=0\nok\nerror=9986 Invalid parameter.\nok\nok count=0\nok\nok status=8706 count=2 bytes=%s\nok\nok\nok status=8706 count=2 bytes=%s\nok\nok count=4' 84 60 124)" \
  "$("$q" srv <<EOF | tail -n 14
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:11
D build W Id:Int32 Name:ShortString:21
D build U Id:Int32 Name:ShortString:11
D cursor CW W
D cursor CT T
D cursor CU U
CW insert 1,a
CW insert 2,b
CT insert 1,a
CT insert 2,b
CW first
CW batch-get out=$tmp/w.bin
CU batch-put $tmp/w.bin
CU count
D start
CU batch-put $tmp/w.bin
D commit
CU count
CT first
CT batch-get out=$tmp/t.bin
CU batch-put $tmp/t.bin
CT first
CT batch-get bookmarks out=$tmp/tb.bin
CU batch-put $tmp/tb.bin
CU count
EOF
)" "batch-put of longer records"
exit $fail
