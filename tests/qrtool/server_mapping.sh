#!/usr/bin/env bash
# qrtool srv mapping cursors: the presented index, reads and a modify that
# keeps the fields not presented, renamed fields, an insert, bookmarks,
# filters on the presented layout, the operations a mapping refuses, and
# the inner cursor's name given up.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# Presenting Name only: the cursor's index (the table's sequential index)
# is presented as index 0; a modify keeps Id.
fresh
check "ok index=0
ok
ok bob
ok
ok index=0
ok
  Id,Name
  1,x
ok count=1" "$(srv <<EOF | tail -n 9
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ByName:Name:unique
D cursor C T
C insert 1,bob
C map M Name
M first
M next
M modify Name=x
D cursor C2 T
C2 first
C2 scan
EOF
)" "the Done-when lines"

# An inner cursor on ByName presents it when Name is presented (index 0,
# order by name), and no index (negative) when it is not; F=INNER renames.
fresh
check "ok index=0
ok
ok al,2
ok bob,1
ok index=0
ok index=1
ok index=-2
ok index=-2
error=9997 Index does not exist.
error=12289 Capability not supported.
ok index=-2" "$(srv <<EOF | tail -n 11
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ByName:Name:unique
D cursor C T
C insert 1,bob
C insert 2,al
C index ByName
C map M Who=Name Id
M first
M next
M next
D cursor C2 T
C2 index ByName
C2 map M2 Id
M2 indexid
M2 index #0
M2 range
M2 index #-1
EOF
)" "the presented index"

# Inserts leave fields not presented null; bookmarks taken on the mapping
# cursor come back to it; a filter on a presented field hides rows from
# scans and counts.
fresh
out=$(srv <<EOF
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 Qty:Int32 --index ById:Id:unique
D cursor C T
C insert 1,a,5
C insert 2,b,7
C index ById
C map M Id Qty
M insert 3,9
M first
M next
M bookmark B
M next
M goto B
M get
M filter-timeout 60000
M filter Qty > 6
M first
M scan
M count
D cursor C2 T
C2 first
C2 scan
EOF
)
check "ok
ok
ok 1,5
ok
ok 2,7
ok
ok 1,5
ok
ok handle=1
ok
  Id,Qty
  2,7
  3,9
ok count=2" "$(echo "$out" | sed -n '10,23p')" "insert, bookmarks and filters"
check "  1,a,5
  2,b,7
  3,NULL,9" "$(echo "$out" | sed -n '28,30p')" "the insert through the mapping"

# The inner cursor's name is given up; a second name or an unknown field is
# a script error.
fresh
out=$(printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\nD cursor C T\nC map M Id\nC first\n' "$dir" | srv 2>&1)
check "2" "$?" "the inner name is unbound"
for args in "M Nope" "M Id Id" "M"; do
  printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\nD cursor C T\nC map %s\n' "$dir" "$args" | srv >/dev/null 2>&1
  check "2" "$?" "map $args is a script error"
done

exit $fail
