#!/usr/bin/env bash
# qrtool srv cursors on nested tables: records kept in the root table's file
# apart from the root's own, carried whole by pack, rename, backup and
# empty, gone with delete; the file verifies clean across its tables.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
mkdir d e
dir=$(cd d && pwd -P)
other=$(cd e && pwd -P)

check "$(printf '%s\n' "ok" "ok index=0" "ok" "ok" "  No,Text" "  1,x" "ok count=1" "ok" "ok" \
  "ok result=0 read=1 written=1 percent=100 finished=1" "ok index=0" "ok" "  No,Text" "  1,x" "ok count=1")" \
  "$("$q" srv <<EOF | tail -n 15
engine start
session S
S open D path $dir
D build O Id:Int32 --nested Lines=No:Int32,Text:ShortString:10
D cursor L O:Lines
L insert 1,x
L first
L scan
close L
D pack O K
K wait
D cursor L O:Lines
L first
L scan
EOF
)" "a nested table's records through a pack"
check "ok records=0" "$("$q" table-verify "$dir/O.qr1" | cut -d' ' -f1,2)" "the packed file verifies clean"

# The root's records and each nested table's stay apart; a path that leads
# nowhere names its step; the indices of a nested table are its root's.
check "$(printf '%s\n' "ok" "  Id" "  7" "ok count=1" "ok" "  No,Text" "  1,x" "  2,y" "ok count=2" "ok" "  Note" "  hi" "ok count=1" \
  'error=10024 Table does not exist. No child table called "Nope" in table "P"' \
  'error=10024 Table does not exist. No parent for table "P"' \
  "error=12289 The indices of a nested table change with its root table's restructure, not through its cursors")" \
  "$("$q" srv <<EOF | tail -n 16
engine start
session S
S open D path $dir
D build P Id:Int32 --nested Lines=No:Int32,Text:ShortString:10 --nested Notes=Note:ShortString:8 --index ById:Id:unique
D cursor R P
R insert 7
D cursor L P:lines
L insert 1,x
L insert 2,y
D cursor N P:Notes:..:Notes
N insert hi
R first
R scan
L first
L scan
N first
N scan
D cursor Z P:Nope
D cursor Z P:Lines:..:..
L add-index ByNo:No
EOF
)" "root and nested tables side by side"
check "ok records=1" "$("$q" table-verify "$dir/P.qr1" | cut -d' ' -f1,2)" "a file of three tables verifies clean"

# Rename and backup carry the nested records, empty takes them with the
# root's, delete takes the nested table with its root.
check "$(printf '%s\n' "ok" "ok" "ok result=0 read=4 written=4 percent=100 finished=1" "ok index=0" "  No,Text" "  1,x" "  2,y" \
  "ok count=2" "ok" "ok" "ok index=0" "  No,Text" "ok count=0" "ok" "ok index=0" "  Note" "  hi" "ok count=1" "ok" "ok" \
  'error=10024 Table does not exist. Root table "Q" not found')" \
  "$("$q" srv <<EOF | tail -n 21
engine start
session S
S open D path $dir
S open E path $other
D rename P Q
D backup Q E K
K wait
E cursor L Q:Lines
L scan
close L
D empty Q
D cursor L Q:Lines
L scan
close L
E cursor N Q:Notes
N scan
close N
D delete Q
D cursor L Q:Lines
EOF
)" "rename, backup, empty and delete"
check "ok records=1" "$("$q" table-verify "$other/Q.qr1" | cut -d' ' -f1,2)" "the backup verifies clean"

# Tables kept in memory keep their nested tables' records with their own,
# through a pack too.
mkdir t
check "$(printf '%s\n' "ok result=0 read=1 written=1 percent=100 finished=1" "ok index=0" "  No" "  4" "ok count=1" "ok" \
  "ok path=#mem" "ok" "ok index=0" "ok" "ok" "ok" \
  "ok result=0 read=1 written=1 percent=100 finished=1" "ok index=0" "  No" "  5" "ok count=1")" \
  "$("$q" srv <<EOF | tail -n 17
engine set TempStorePath $tmp/t
engine start
session S
S open D path $dir
D build G Id:Int32 --scope global --nested Lines=No:Int32
D cursor L G:Lines
L insert 4
close L
D pack G K
K wait
D cursor L G:Lines
L scan
close L
S open M path #mem
M build T Id:Int32 --nested Lines=No:Int32
M cursor L T:Lines
L insert 5
close L
M pack T K2
K2 wait
M cursor L T:Lines
L scan
EOF
)" "nested tables of tables kept in memory"
check "" "$(find t -mindepth 1)" "nothing left in the engine's temporary folder"

check 'qrtool srv: line 4: --nested "Lines" is not CHILD=FIELD[,FIELD...]' \
  "$(printf 'engine start\nsession S\nS open D path %s\nD build X Id:Int32 --nested Lines\n' "$dir" | "$q" srv 2>&1 | tail -n 1)" \
  "a nested table without fields"
exit $fail
