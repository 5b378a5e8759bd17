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

# Pack, restructure and reindex work through a work table of the same
# scope whose records the table then takes; recover keeps its refusal.
check "$(printf '%s\n' "ok" "ok result=0 read=2 written=2 percent=100 finished=1" "ok" "ok result=0 read=2 written=2 percent=100 finished=1" "ok" "ok result=0 read=2 written=2 percent=100 finished=1" "  G" "  L" "ok count=2" "ok index=0" "ok" "  Id,Note" "  1,NULL" "  2,NULL" "ok count=2" "ok" "ok index=0" "ok" "  Id" "  5" "ok count=1" "ok" "error=12289 Tables kept in memory are not recovered or backed up")" \
  "$("$q" srv <<EOF | tail -n 23
engine start
session S
S open D path $dir
D build G Id:Int32 --scope global --index ById:Id:unique
D build L Id:Int32 --scope database
D cursor C G
C insert 1
C insert 2
close C
D cursor C L
C insert 5
close C
D pack G K
K wait
D restructure G K2 Id:Int32 Note:ShortString:4 --index ById:Id:unique
K2 wait
D reindex G ById K3
K3 wait
D list
D cursor C G
C first
C scan
close C
D cursor C L
C first
C scan
close C
D recover G K4
EOF
)" "maintenance of tables kept in memory"
check 0 "$(ls -a "$dir" | grep -c qrtemp)" "no hidden table left after the maintenance"

# A folder in memory (a "#" path, or any path under InMemOnly) keeps its
# records in a private directory of TempStorePath, gone after the run.
mkdir t m
store=$(cd t && pwd -P)
check "$(printf '%s\n' "ok index=0" "ok" "ok" "  Id" "  1" "ok count=1" "ok index=0")" \
  "$("$q" srv <<EOF | tail -n 7
engine set TempStorePath $store
engine start
session S
S open M path #mem
M build T Id:Int32
M cursor C T
C insert 1
C first
C scan
M temp C2 Id:Int32
EOF
)" "a folder in memory"
check "$(printf '%s\n' "ok index=0" "ok" "ok" "  Id" "  1" "ok count=1")" \
  "$("$q" srv <<EOF | tail -n 6
engine set TempStorePath $store
engine set Options InMemOnly
engine start
session S
S open D path $(cd m && pwd -P)
D build T Id:Int32
D cursor C T
C insert 1
C first
C scan
EOF
)" "a folder on disk served from memory"
check "" "$(find t m -mindepth 1)" "nothing left in the temporary folder or the folder served from memory"

# A run that dies in a commit leaves its private directory; the next start
# removes it (its process is gone and nobody holds its lock).
printf 'engine set TempStorePath %s\nengine start\nsession S\nS open M path #mem\nM build T Id:Int32\nM cursor C T\nC insert 1\n' "$store" |
  QR_CRASH_AT=journal-complete "$q" srv >/dev/null 2>&1
check 3 $? "the run dies in its commit"
check 1 "$(find t -mindepth 1 -maxdepth 1 -name 'qrmem,*' | wc -l)" "the dead run's private directory is there"
check "ok state=Started" "$(printf 'engine set TempStorePath %s\nengine start\n' "$store" | "$q" srv | tail -n 1)" "the next start"
check "" "$(find t -mindepth 1)" "the next start removed the dead run's private directory"
exit $fail
