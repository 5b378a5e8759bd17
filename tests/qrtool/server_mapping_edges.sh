#!/usr/bin/env bash
# qrtool srv mapping cursors hand whole-table work to the inner cursor: a
# delete of every record keeps what the mapping's filter hides (and is
# undone with its transaction), and the table's streams are the inner
# table's.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir d
dir=$(cd d && pwd -P)
out=$("$q" srv <<EOF | tail -n +11
engine start
session S
S open D path $dir
D build Stock Sku:Int32 Label:ShortString:8 Qty:Int16 --index BySku:Sku:unique
D cursor C Stock
C insert 10,ten,1
C insert 20,twenty,8
C insert 30,thirty,9
C insert 40,forty,2
C map M Label Amount=Qty
M filter Amount >= 8
D start
M delete-all
M count
D rollback
M count
M delete-all
M filter-remove 0
M first
M scan
M stream-write Notes "kept beside"
M stream-list
M stream-read notes
M stream-delete Notes
D cursor C2 Stock
C2 stream-list
C2 scan
EOF
)
check "ok handle=1
ok
ok
ok count=0
ok
ok count=2
ok
ok
ok
  Label,Amount
  ten,1
  forty,2
ok count=2
ok
  Notes
  DICT
ok count=2
ok length=11 data=kept beside
ok
ok index=0
  DICT
ok count=1
  Sku,Label,Qty
  10,ten,1
  40,forty,2
ok count=2" "$out" "deletes and streams through a mapping"
check "ok records=2" "$("$q" table-verify "$dir/Stock.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the table is sound"

exit $fail
