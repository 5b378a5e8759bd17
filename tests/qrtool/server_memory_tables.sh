#!/usr/bin/env bash
# qrtool srv cursors on tables kept in memory: records inserted, scanned,
# kept after the cursor closes while the table's scope keeps the table, and
# gone with it; no file of theirs in the folder's listing.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
mkdir d
dir=$(cd d && pwd -P)

# G (the folder's) stays while a database of the folder is open; L (the
# database's own) ends with its database; an open cursor keeps the records
# from being deleted.
check "$(printf '%s\n' "ok index=0" "ok" "ok" "ok" "  Id,Name" "  1,a" "  2,b" "ok count=2" "ok" "ok index=0" "error=10031 Table is open." "ok" "  G" "  L" "ok count=2" "ok index=0" "ok" "ok" "ok" "  Id,Name" "  1,a" "  2,b" "ok count=2" "ok" "ok path=$dir/" "ok exists=0" "error=10024 Table does not exist." "ok" "ok count=0" "error=10024 Table does not exist.")" \
  "$("$q" srv <<EOF | tail -n 30 | sed 's/ Root table.*//'
engine start
session S
S open D path $dir
S open D2 path $dir
D build G Id:Int32 Name:ShortString:10 --scope global
D build L Id:Int32 Name:ShortString:10 --scope database
D cursor C G
C insert 1,a
C insert 2,b
C first
C scan
close C
D2 cursor C G
D delete G
close C
D list
D cursor C L
C insert 1,a
C insert 2,b
C first
C scan
close D
S open D path $dir
D exists L
D cursor C L
D2 delete G
D2 list
D2 cursor C G
EOF
)" "tables kept in memory"
check 0 "$(ls -a "$dir" | grep -c qrtemp)" "no hidden table left"

# Pack swaps files by name, which the hidden table is not: refused before
# anything is made, the records kept.
check "$(printf '%s\n' "error=12289 Tables kept in memory are not packed, restructured, recovered or backed up" "  G" "ok count=1" "ok index=0" "  Id" "  1" "ok count=1")" \
  "$("$q" srv <<EOF | tail -n 7
engine start
session S
S open D path $dir
D build G Id:Int32 --scope global
D cursor C G
C insert 1
close C
D pack G K
D list
D cursor C G
C scan
EOF
)" "pack of a table kept in memory"
exit $fail
