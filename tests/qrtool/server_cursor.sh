#!/usr/bin/env bash
# qrtool srv cursors: records written and read through server cursors,
# navigation by index, key and range, locks and their failure texts, a busy
# session, read-only cursors and share modes, and the table left sound.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# The range example: a range that ends between two keys.
fresh
check "$(printf 'ok state=Started\nok\nok path=%s/\nok\nok index=0\nok\nok\nok index=1\nok\nok\n  Id,Name\n  2,b\nok count=1' "$dir")" \
  "$(srv <<EOF
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
C insert 2,b
C insert 4,d
C index ById
C range from=2 to=3
C first
C scan
EOF
)" "a range scan"
check "ok records=2" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the table is sound"

# Navigation: positions by key and their ends, exclusive range starts, a
# switch of index that keeps the record, range checks of locked inserts,
# record locks kept or not by modify, a unique violation inside a
# transaction that still commits, bookmarks and record numbers.
fresh
out=$(srv <<EOF
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique --index ByName:Name
D cursor C T
C insert 1,a
C insert 3,c
C insert 5,e
C index ById
C find greater-equal 9
C next
C find equal-first 4
C find greater-equal 2
C next
C range from=1 xfrom
C first
C next
C index ById
C next
C first
C prior
C last
C next
C index ById keep
C find equal-first 3
C next
C index ByName keep
C next
C range from=a to=c
C insert 9,z lock=write
C insert 4,b lock=write
C locked
C unlock
C locked
C range-reset
D start
C insert 5,x
C count
D commit
C count
C index ById
C seek 3
C modify Name=h keep
C locked
C get lock=write
C modify Name=i keep
C locked
C unlock all
C compare 1 3
C compare 3 1
C find equal-first 3
C next
C bookmark b3
C next
C bookmark b4
C cmp-bookmarks b3 b4
C goto b3
C get
C recno
C dup C2
C2 get
C rename-field 0 Q
EOF
)
check "ok state=Started
ok
ok path=$dir/
ok
ok index=0
ok
ok
ok
ok index=1
ok
error=8706 At end of table.
error=8710 Could not find record.
ok
ok 3,c
ok
ok
ok 3,c
ok index=1
ok 1,a
ok
error=8705 At beginning of table.
ok
error=8706 At end of table.
error=8709 No current record.
ok
ok 3,c
ok index=2
ok 5,e
ok
error=10258 Record lock failed.
ok
ok present=lpYesByUs
ok
ok present=lpNotAtAll
ok
ok
error=9729 Key violation.\x0D\x0AOperation: Insert\x0D\x0AFile: \"$dir/T.qr1\"\x0D\x0AIndex: \"ById\"\x0D\x0AKey: 5\x0D\x0ARefNr: 12884901893
ok count=4
ok
ok count=4
ok index=1
ok 3,c
ok
ok present=lpNotAtAll
ok 3,h
ok
ok present=lpYesByUs
ok
ok cmp=-1
ok cmp=1
ok
ok 3,i
ok
ok 4,b
ok
ok cmp=-1
ok
ok 3,i
ok recno=2
ok
ok 3,i
error=12289 Capability not supported." "$out" "navigation, locks and ranges"
check "ok records=4" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "sound after navigation"

# Filters: a filtered scan, one switched off, all removed; deletes through
# a filtered cursor; counts through the filter.
fresh
check "ok state=Started
ok
ok path=$dir/
ok
ok index=0
ok
ok
ok
ok
ok handle=1
ok index=1
ok
  Id,Name
  3,c
  4,d
ok count=2
ok count=2
ok
ok 3,c
ok
ok count=1
ok
ok
  Id,Name
  1,a
  4,d
ok count=2
ok" "$(srv <<EOF
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
C insert 1,a
C insert 3,c
C insert 4,d
C filter-timeout 60000
C filter Id > 2
C index #1
C first
C scan
C count
C first
C next
C delete
C count
C filter-off 1
C first
C scan
C filter-remove 0
EOF
)" "filters"

# Locks across sessions: a write blocked by another session's transaction
# ends at its time-out with the reason; another thread entering the busy
# session gets 8455 at once; after the commit the write goes through.
fresh
out=$(srv <<EOF
engine start
session S
session S2
S open D path $dir
S2 open E path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
E cursor X T timeout=300
D start
C insert 2,b
X insert 3,c
E cursor Y T timeout=3000
@1& Y insert 5,e
sleep 300
@2 Y first
@1 wait
D commit
X insert 3,c
X first
X scan
EOF
)
expect='error=10249 Lock time out.\x0D\x0DThe requested exclusive transaction lock for table "T" could not be granted due to a conflicting exclusive transaction lock.\x0D\x0A\x0D\x0AThe conflict occured with the following session:\x0D\x0AConnected since: '
line=$(echo "$out" | sed -n 11p)
check "ok" "$(echo "$out" | sed -n 13p)" "the sleep"
check "$expect" "${line:0:${#expect}}" "the lock time-out's reason"
check "error=8455 System has been illegally re-entered." "$(echo "$out" | sed -n 14p)" "a busy session"
case "$(echo "$out" | sed -n 15p)" in "error=10249 Lock time out."*) ;; *) echo "FAIL the waiting insert: $(echo "$out" | sed -n 15p)"; fail=1 ;; esac
check "ok
ok
ok
  Id,Name
  2,b
  3,c
ok count=2" "$(echo "$out" | tail -n 7)" "after the commit"

# A transaction started with a cursor holds its table exclusively before it
# writes anything, through a nested start and its commit, until the outer
# commit; a cursor of another database is refused and starts nothing.
fresh
out=$(srv <<EOF
engine start
session S
session S2
S open D path $dir
S2 open E path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
E cursor X T timeout=200
D start-with X
X insert 1,a
D start-with C
X insert 3,c
D start-with C
D commit
X insert 3,c
D commit
X insert 4,d
X first
X scan
EOF
)
check "error=9990 Invalid handle to the function." "$(echo "$out" | sed -n 9p)" "start-with a cursor of another database"
check "ok" "$(echo "$out" | sed -n 10p)" "nothing started by the refused start-with"
case "$(echo "$out" | sed -n 12p)" in "error=10249 Lock time out."*) ;; *) echo "FAIL the table held by start-with: $(echo "$out" | sed -n 12p)"; fail=1 ;; esac
case "$(echo "$out" | sed -n 15p)" in "error=10249 Lock time out."*) ;; *) echo "FAIL held after the nested commit: $(echo "$out" | sed -n 15p)"; fail=1 ;; esac
check "ok
ok
ok
  Id,Name
  1,a
  4,d
ok count=2" "$(echo "$out" | tail -n 7)" "free after the outer commit"

# Table locks: readers share, a writer waits for none of them and is
# refused while one is held; a table write lock keeps other cursors' writes
# out until it is released; unknown lock types are refused.
fresh
out=$(srv <<EOF
engine start
session S
session S2
S open D path $dir
S2 open E path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
E cursor X T timeout=200
C lock-table read
C table-locked read
X table-locked read
X lock-table read
X lock-table write
C lock-table none
C unlock-table read
X unlock-table read
X lock-table write
C table-locked write
X insert 1,a
C insert 2,b
C lock-table write
X unlock-table all
C lock-table write
C insert 2,b
C table-locked write
C first
C scan
EOF
)
check "ok
ok present=lpYesByUs
ok present=lpYesByAnother
ok" "$(echo "$out" | sed -n 9,12p)" "shared table read locks"
case "$(echo "$out" | sed -n 13p)" in
  'error=10245 File is locked.\x0D\x0DThe requested content write lock could not be granted due to a read lock conflict.'*) ;;
  *) echo "FAIL a write lock beside a reader: $(echo "$out" | sed -n 13p)"; fail=1 ;;
esac
check "error=10245 File is locked.
ok
ok
ok
ok present=lpYesByAnother
ok" "$(echo "$out" | sed -n 14,19p)" "the write lock once the readers left"
case "$(echo "$out" | sed -n 20p)$(echo "$out" | sed -n 21p)" in
  'error=10245 File is locked.'*'error=10245 File is locked.'*) ;;
  *) echo "FAIL writes beside a table write lock: $(echo "$out" | sed -n 20,21p)"; fail=1 ;;
esac
check "ok
ok
ok
ok present=lpYesByUs
ok
  Id,Name
  1,a
  2,b
ok count=2" "$(echo "$out" | tail -n 9)" "after the write lock's release"

# Same-session conflicts, read-only cursors, share modes, BLOBs on a table
# without BLOB fields, tables with open cursors, auto-increment.
fresh
check "ok state=Started
ok
ok path=$dir/
ok
ok index=0
ok index=0
ok
ok 1,a
error=10254 Conflicting lock in this session.\x0D\x0DThe requested content record lock could not be granted due to a record lock conflict.
ok index=0
error=10763 Table is read only.
error=10763 Table is read only.
error=12289 Capability not supported.
error=10253 Object cannot be opened for exclusive use.
error=10031 Table is open.
error=10031 Table is open.
ok value=0
error=12289 Capability not supported.
ok
ok
ok" "$(srv <<EOF
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ById:Id:unique
D cursor C T
D cursor C2 T
C insert 1,a
C get lock=write
C2 next lock=write
D cursor R T ro
R insert 9,z
R delete
C blob-create 0
D cursor Y T excl
D delete T
D build T Id:Int32 --overwrite
D autoinc T
D change-password T "" new
close R
close C2
close C
EOF
)" "refusals"
check "ok records=1" "$("$q" table-verify "$dir/T.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "sound after refusals"

# BLOBs: created, written, stored with the record, read back.
fresh
check "ok state=Started
ok
ok path=$dir/
ok
ok index=0
ok blob=12884901889
ok
ok data=hello
ok length=5
ok
ok
ok length=3 data=xyz
ok 2,length=3" "$(srv <<EOF
engine start
session S
S open D path $dir
D build T Id:Int32 Data:Blob
D cursor C T
C blob-create 1
C blob-write 1 last 0 hello
C blob-read 1 last 0 10
C blob-len 1 last
C insert 2,xyz
C first
C blob-get 1
C next
EOF
)" "BLOBs"

# Repeated key reads walk the records of one key, then 8710; switching to
# an index, even the same one, drops the range.
fresh
check "ok index=1
ok 2,b
ok 3,b
error=8710 Could not find record.
ok 3,b
ok 2,b
ok
ok index=1
ok
  Id,Name
  1,a
  2,b
  3,b
  4,c
ok count=4" "$(srv <<EOF | tail -n +10
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10 --index ByName:Name
D cursor C T
C insert 1,a
C insert 2,b
C insert 3,b
C insert 4,c
C index ByName
C seek b
C seek b again
C seek b again
C seek b backward
C seek b again backward
C range from=a to=a
C index ByName
C first
C scan
EOF
)" "key reads and index switches"

# Auto-increment: a value given is kept, 0 or null takes the next one unless
# the option is off; a unique violation inside a transaction gives its
# value back and the transaction still commits.
fresh
check "ok index=1
ok
ok
ok
ok
ok
ok
ok
error=9729
ok value=2
ok
ok
ok
  Id,Name
  0,d
  1,a
  2,b
  3,f
  7,c
ok count=5" "$(srv <<EOF | tail -n +6 | sed 's/^\(error=[0-9]*\) .*/\1/'
engine start
session S
S open D path $dir
D build T Id:AutoInc Name:ShortString:10 --index ById:Id:unique --index ByName:Name:unique
D cursor C T
C index ById
C insert null,a
C insert 0,b
C insert 7,c
C option-set INSERT_OPTIONS_SETAUTOINC False
C insert 0,d
C option-set INSERT_OPTIONS_SETAUTOINC True
D start
C insert 0,a
D autoinc T
C insert null,f
D commit
C first
C scan
EOF
)" "auto-increment"

exit $fail
