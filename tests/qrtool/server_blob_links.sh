#!/usr/bin/env bash
# qrtool srv: link BLOBs read as the BLOB they name, through the database's
# own cursor on the named table, which lets that table go when its close is
# asked for; a link is followed once, never through a second link.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# A link made outside a transaction (the verb makes one), read whole, in
# part, measured; the source changed later reads changed through the link.
fresh
out=$(srv <<EOF | tail -n +4
engine start
session S
S open D path $dir
D build A Id:Int32 Data:Blob
D build B Id:Int32 Data:Blob
D cursor CA A
CA blob-create 1
CA blob-write 1 last 0 hello
D cursor CB B
CB blob-link 1 A CA last
CB blob-read 1 last 0 5
CB blob-len 1 last
CB blob-read 1 last 1 3
CB blob-read 1 last 4 10
CA blob-write 1 last 5 " world"
CB blob-len 1 last
CB blob-read 1 last 0 20
EOF
)
check "ok
ok
ok index=0
ok blob=12884901889
ok
ok index=0
ok blob=12884901889
ok data=hello
ok length=5
ok data=ell
ok data=o
ok
ok length=11
ok data=hello world" "$out" "a link reads as its BLOB"

# Inside a transaction the link's table is read as that transaction sees
# it; a link to a link, or to a table that is not there, is not followed;
# the linked table can be deleted while the database still holds its own
# cursor on it, and a link to it then finds no table.
fresh
out=$(srv <<EOF | tail -n +6
engine start
session S
S open D path $dir
D build A Id:Int32 Data:Blob
D build B Id:Int32 Data:Blob
D cursor CA A
D cursor CB B
D start
CA blob-create 1
CA blob-write 1 last 0 abc
CB blob-link 1 A CA last
CB blob-read 1 last 0 3
D commit
CB blob-link 1 B CB last
CB blob-len 1 last
CB blob-read 1 last 0 3
CB blob-link 1 Nope CA last
CB blob-len 1 last
close CA
D delete A
CB blob-len 1 12884901889
EOF
)
check "ok index=0
ok index=0
ok
ok blob=12884901889
ok
ok blob=12884901889
ok data=abc
ok
ok blob=12884901890
error=12289 Capability not supported.
error=12289 Capability not supported.
ok blob=12884901891
error=10024 Table does not exist. Root table \"Nope\" not found
ok
ok
error=10024 Table does not exist. Root table \"A\" not found" "$out" "links not followed, tables let go"
exit $fail
