#!/usr/bin/env bash
# qrtool srv: a table's pass phrase changed through the server (open cursors
# keep working, the open table and its file both refuse the old phrase, a
# rollback or a crash leaves one phrase that opens it), and the tables a
# database's cursors changed since it last asked.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# The first line of table-scan with the pass phrase, or its error code.
opens() { "$q" table-scan "$dir/T.qr1" --password "$1" 2>&1 | head -n 1 | sed 's/.*\/\([0-9]*\)\]$/error=\1/'; }

# A change with no cursor open: the new phrase opens the table for another
# session, the old one no longer does, and the file says the same.
fresh
check "ok state=Started
ok
ok
ok path=$dir/
ok
ok index=0
ok
ok
ok
ok
ok path=$dir/
ok index=0
error=10015 Invalid password given." "$(srv <<EOF
engine start
session S
S password-add old
S open D path $dir
D build T Id:Int32 --password old
D cursor C T
C insert 1
close C
D change-password T old new
session S2
S2 open E path $dir
E cursor K T password=new
E cursor K2 T password=old
EOF
)" "change with no cursor open"
check "Id
1" "$("$q" table-scan "$dir/T.qr1" --password new)" "the file opens with the new phrase"
check "error=10015" "$(opens old)" "the file refuses the old phrase"
check "ok records=1" "$("$q" table-verify "$dir/T.qr1" --password new | tail -n 1 | sed 's/ blocks=.*//')" "sound after the change"

# Open cursors keep reading and writing through a change; while the table
# stays open a new cursor must still bring the current phrase; a wrong
# current phrase and a table without encryption are refused.
fresh
check "ok
ok index=0
ok
ok
error=10015 Invalid password given.
ok
ok
  Id
  1
  2
ok count=2
ok index=0
error=10015 Invalid password given.
ok
error=12289 Capability not supported." "$(srv <<EOF | tail -n +4
engine start
session S
S open D path $dir
D build T Id:Int32 --password old
D cursor C T password=old
C insert 1
D change-password T old new
D change-password T old other
C insert 2
C first
C scan
D cursor N T password=new
D cursor O T password=old
D build P Id:Int32
D change-password P "" new
EOF
)" "change under an open cursor"
check "Id
1
2" "$("$q" table-scan "$dir/T.qr1" --password new)" "both rows under the new phrase"

# A change inside a transaction that is rolled back leaves the old phrase,
# for the open table and for the file; committed, the new one.
fresh
check "ok index=0
ok
ok
ok
ok index=0
error=10015 Invalid password given.
close" "$(srv <<EOF | tail -n +5
engine start
session S
S open D path $dir
D build T Id:Int32 --password old
D cursor C T password=old
D start
D change-password T old new
D rollback
D cursor K T password=old
D cursor K2 T password=new
echo close
EOF
)" "change rolled back"
check "error=10015" "$(opens new)" "the file keeps the old phrase after a rollback"
check "Id" "$(opens old)" "the old phrase opens the file after a rollback"
check "ok
ok
ok
ok index=0
error=10015 Invalid password given." "$(srv <<EOF | tail -n +5
engine start
session S
S open D path $dir
D cursor C T password=old
D start
D change-password T old new
D commit
D cursor K T password=new
D cursor K2 T password=old
EOF
)" "change committed"
check "error=10015" "$(opens old)" "the file takes the new phrase at the commit"

# A change cut short at each point of its commit: after recovery exactly
# one of the phrases opens the table, with its row, and the file verifies.
for point in journal-written journal-complete tables-written tables-synced journal-removed; do
  fresh
  printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32 --password old\nD cursor C T password=old\nC insert 1\n' \
    "$dir" | srv >/dev/null
  printf 'engine start\nsession S\nS open D path %s\nD change-password T old new\n' "$dir" | QR_CRASH_AT=$point srv >/dev/null
  check 3 $? "the change ends at $point"
  printf 'engine start\nsession S\nS open D path %s\nD list\n' "$dir" | srv >/dev/null
  o=$(opens old)
  n=$(opens new)
  case "$o/$n" in
    Id/error=10015) phrase=old ;;
    error=10015/Id) phrase=new ;;
    *) echo "FAIL phrases after a crash at $point: old gives [$o], new gives [$n]"; fail=1; continue ;;
  esac
  check "Id
1" "$("$q" table-scan "$dir/T.qr1" --password $phrase)" "the row after a crash at $point"
  check "ok records=1" "$("$q" table-verify "$dir/T.qr1" --password $phrase | tail -n 1 | sed 's/ blocks=.*//')" \
    "sound after a crash at $point"
done

# Changed tables: only the tables of the database's cursors, each once,
# when their last change is newer than the database's last question: its
# own changes and other sessions' alike.
fresh
check "ok
ok
ok index=0
ok index=0
ok index=0
  A
  B
ok count=2
ok count=0
ok
  A
ok count=1
ok count=0
ok
ok path=$dir/
ok index=0
ok
  B
ok count=1
ok count=0" "$(srv <<EOF | tail -n +4
engine start
session S
S open D path $dir
D build A Id:Int32
D build B Id:Int32
D cursor CA A
D cursor CB B
D cursor CA2 A
D changed
D changed
CA insert 1
D changed
D changed
session S2
S2 open E path $dir
E cursor K B
K insert 2
D changed
D changed
EOF
)" "changed tables"

# Tables built before the database opened are not new to it; a table
# without a cursor of the database is not asked.
fresh
printf 'engine start\nsession S\nS open D path %s\nD build A Id:Int32\nD build B Id:Int32\n' "$dir" | srv >/dev/null
check "ok index=0
ok count=0
ok
ok path=$dir/
ok index=0
ok
ok count=0" "$(srv <<EOF | tail -n +4
engine start
session S
S open D path $dir
D cursor CA A
D changed
session S2
S2 open E path $dir
E cursor K B
K insert 2
D changed
EOF
)" "changed tables are the cursors' tables"
exit $fail
