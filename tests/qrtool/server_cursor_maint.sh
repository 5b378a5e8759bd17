#!/usr/bin/env bash
# qrtool srv cursor maintenance: BLOB truncate, delete and free through the
# passthrough, caching and null handlers (a newer client's BLOB changes wait
# for its record), an older client's BLOBs under a rollback, and the
# physical sort of a table by a key.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

sound() { "$q" table-verify "$dir/$1.qr1" | tail -n 1 | sed 's/ blocks=.*//'; }

# The BLOB verbs on BLOBs of an edit: a truncate beyond the length is
# refused; an older client's free of an emptied BLOB deletes it and says
# so (13058), of a BLOB with bytes it keeps it; a table without BLOB fields
# answers 12289 to each verb.
fresh
check "ok blob=12884901889
ok
ok
ok data=hel
error=10029 Truncate length is greater than length of BLOB [$dir/T.qr1, (12884901889), offset 4, length 3]
ok
ok blob=12884901889
error=13058 BLOB has been modified.
ok blob=12884901889
ok
ok
ok length=3
error=12289 Capability not supported.
error=12289 Capability not supported.
error=12289 Capability not supported." "$(srv <<EOF | tail -n +11
engine start
session S
session O version=19999
S open D path $dir
O open E path $dir
D build T Id:Int32 Data:Blob
D build P Id:Int32
D cursor C T
E cursor X T
D cursor N P
C blob-create 1
C blob-write 1 last 0 hello
C blob-truncate 1 last 3
C blob-read 1 last 0 10
C blob-truncate 1 last 4
C blob-delete 1 last
X blob-create 1
X blob-free 1 last
X blob-create 1
X blob-write 1 last 0 abc
X blob-free 1 last
X blob-len 1 last
N blob-delete 0 1
N blob-free 0 1
N blob-truncate 0 1 0
EOF
)" "BLOB verbs per handler"

# A newer client's changes to a stored BLOB: another cursor keeps reading
# the stored bytes until the record is modified; a pending deletion is
# applied by the modify that clears the field; a freed change is dropped.
fresh
check "ok 1,length=6
ok
ok 1,length=6
ok length=6 data=stored
error=11896 General BLOB error.
ok
ok
ok 1,NULL
ok
ok
ok 1,NULL
ok 2,length=6
ok
ok 2,length=6
ok length=6 data=second
ok length=3 data=sec
ok
ok length=3 data=sec
ok
ok
ok length=3 data=sec" "$(srv <<EOF | tail -n +9
engine start
session S
S open D path $dir
D build T Id:Int32 Data:Blob
D cursor C T
D cursor R T
C insert 1,stored
C first
C next
C blob-delete 1 cur
R next
R blob-get 1
C blob-get 1
C modify Data=null
R first
R next
C insert 2,second
C first
C next
C next
C blob-truncate 1 cur 3
R next
R blob-get 1
C blob-get 1
C modify Id=3
R blob-get 1
C blob-write 1 cur 0 XY
C blob-free 1 cur
C blob-get 1
EOF
)" "deferred BLOB changes"
check "ok records=2" "$(sound T)" "sound after deferred BLOB changes"

# An older client's BLOBs under a rollback: one made before the
# transaction and stored by a rolled-back record is the cursor's again (a
# retry stores it, unchanged); one made and stored inside a rolled-back
# level is gone with it; and what no record took when the cursor closes is
# deleted.  The table then holds no more blocks than one that only ever got
# the records that stayed.
used() { "$q" table-verify "$dir/T.qr1" | tail -n 1 | awk '{ sub("blocks=", "", $3); sub("free=", "", $4); print $3 - $4 }'; }
older() { printf 'engine start\nsession O version=19999\nO open E path %s\nE build T Id:Int32 Data:Blob\nE cursor X T\nE cursor Y T\n' "$dir"; }
rolled='X blob-create 1
X blob-write 1 last 0 early
E start
X insert 1,@last
Y insert 2,inside
E start
Y insert 3,nested
E commit
E rollback
X count'
for retry in yes no; do
  fresh
  if [ $retry = yes ]; then
    got=$({ older; printf '%s\nX insert 1,@last\nX insert 4,kept\nX count\nX first\nX blob-get 1\nX next\nX blob-get 1\n' "$rolled"; } | srv | tail -n 8)
    check "$(printf 'ok count=0\nok\nok\nok count=2\nok\nok length=4 data=kept\nok 1,length=5\nok length=5 data=early')" "$got" \
      "an older client's BLOB stored again after its record's rollback"
    want='X insert 1,early\nX insert 4,kept'
  else
    got=$({ older; printf '%s\nX insert 4,kept\nX count\n' "$rolled"; } | srv | tail -n 3)
    check "$(printf 'ok count=0\nok\nok count=1')" "$got" "an older client's rollback of records with BLOBs"
    want='X insert 4,kept'
  fi
  after=$(used)
  fresh
  { older; printf "$want\n"; } | srv >/dev/null
  check "$(used)" "$after" "no BLOB of the rolled-back records is left (retry $retry)"
done

# Sort: by two fields descending, refused for a BLOB key (12289), undone
# by a rollback; the index still finds every record in key order, and the
# BLOBs travel with their records.
fresh
check "  Id,Name,Data
  3,b,length=5
  1,b,length=3
  4,a,length=4
  2,a,length=3
ok count=4
error=12289 The key cannot order the table's records
ok index=1
  Id,Name,Data
  1,b,length=3
  2,a,length=3
  3,b,length=5
  4,a,length=4
ok count=4
ok
ok
ok
ok index=0
  Id,Name,Data
  3,b,length=5
  1,b,length=3
  4,a,length=4
  2,a,length=3
ok count=4
ok
ok
ok 4,a,length=4
ok length=4 data=four" "$(srv <<EOF | tail -n +11
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 Data:Blob --index ById:Id:unique
D cursor C T
C insert 1,b,one
C insert 2,a,two
C insert 3,b,three
C insert 4,a,four
C sort Name+Id:desc
C scan
C sort Data
C index ById
C scan
D start
C sort Id
D rollback
C index #0
C scan
C sort Name
C first
C next
C blob-get 2
EOF
)" "sort"
check "ok records=4" "$(sound T)" "sound after sorts"

# A sort on a filtered cursor still orders every record of the table: the
# records the filter hides are not lost by the replacement.
fresh
check "ok handle=1
ok
ok
  Id,Name
  2,a
  1,b
  3,b
ok count=3" "$(srv <<EOF | tail -n +9
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
C insert 1,b
C insert 2,a
C insert 3,b
C filter Name = b
C sort Name
C filter-remove 1
C scan
EOF
)" "sort under a filter"

# Script errors: an unknown sort field, a bad sort option, a negative length.
for bad in "C sort Nope" "C sort Id:up" "C blob-truncate 1 1 -1"; do
  fresh
  printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32 Data:Blob\nD cursor C T\n%s\n' "$dir" "$bad" |
    srv >/dev/null 2>&1
  check 2 "$?" "script error: $bad"
done
exit $fail
