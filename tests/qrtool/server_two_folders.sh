#!/usr/bin/env bash
# qrtool srv: one transaction over the tables of two folders commits with a
# journal in each folder, every journal complete before any table file is
# written; a crash at any point of that commit leaves each folder all-old
# or all-new after its recovery, and only a crash while the table files are
# written leaves the folders apart.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

fresh() {
  rm -rf "$tmp/w" && mkdir -p "$tmp/w/A" "$tmp/w/B"
  a=$(cd "$tmp/w/A" && pwd -P)
  b=$(cd "$tmp/w/B" && pwd -P)
}
commit_script() {
  cat <<EOF
engine start
session S
S ctx X
S open D1 path $a ctx=X
S open D2 path $b ctx=X
D1 cursor C1 T1
D2 cursor C2 T2
X start
C1 insert 1
C2 insert 2
C2 insert 3
X commit
EOF
}
# The rows of a table as one line.
rows() { "$q" table-scan "$1" | tail -n +2 | sort -n | paste -sd, -; }

fresh
out=$(srv <<EOF
engine start
session S
S ctx X
S open D1 path $a ctx=X
S open D2 path $b ctx=X
D1 build T1 Id:Int32
D2 build T2 Id:Int32
D1 cursor C1 T1
D2 cursor C2 T2
X start
C1 insert 1
C2 insert 2
X commit
EOF
)
check "ok state=Started
ok
ok
ok path=$a/
ok path=$b/
ok
ok
ok index=0
ok index=0
ok
ok
ok
ok" "$out" "a commit over two folders"
check "Id
1" "$("$q" table-scan "$a/T1.qr1")" "the first folder's table"
check "Id
2" "$("$q" table-scan "$b/T2.qr1")" "the second folder's table"

# A rollback over two folders takes back both.
check "ok
ok
ok
ok
ok count=1
ok count=1" "$(srv <<EOF | tail -n +8
engine start
session S
S ctx X
S open D1 path $a ctx=X
S open D2 path $b ctx=X
D1 cursor C1 T1
D2 cursor C2 T2
X start
C1 insert 7
C2 insert 8
X rollback
C1 count
C2 count
EOF
)" "a rollback over two folders"

# A crash at each point of the commit, the first or the second time the
# point is passed (once per folder: the journals' points, and a table file
# written): what each folder holds after the next open recovered it, as
# "A rows / B rows".  Until a table file is written both roll back; once
# every file is written both keep the commit, whatever journals are left;
# in between, the folder whose file is whole keeps it and the other does
# not.
old="10 / 20"
new="1,10 / 2,3,20"
for case in journal-written="$old" journal-written:2="$old" journal-complete="$old" journal-complete:2="$old" \
    tables-written="1,10 / 20" tables-written:2="$new" tables-synced="$new" \
    journal-removed="$new" tables-synced:2="$new" journal-removed:2="$new"; do
  point=${case%%=*}
  want=${case#*=}
  fresh
  printf 'engine start\nsession S\nS open D1 path %s\nS open D2 path %s\nD1 build T1 Id:Int32\nD2 build T2 Id:Int32\nD1 cursor C1 T1\nD2 cursor C2 T2\nC1 insert 10\nC2 insert 20\n' \
    "$a" "$b" | srv >/dev/null
  commit_script | QR_CRASH_AT=$point srv >/dev/null 2>&1
  check 3 $? "the commit ends at $point"
  printf 'engine start\nsession S\nS open D1 path %s\nS open D2 path %s\n' "$a" "$b" | srv >/dev/null
  check "$want" "$(rows "$a/T1.qr1") / $(rows "$b/T2.qr1")" "the folders after a crash at $point"
  for f in "$a/T1.qr1" "$b/T2.qr1"; do
    case "$("$q" table-verify "$f")" in "ok records="*) ;; *) echo "FAIL table-verify $f after $point"; fail=1 ;; esac
  done
  [ -z "$(ls "$a" "$b" | grep 'n\$2$')" ] || { echo "FAIL a journal is left after $point"; fail=1; }
done
exit $fail
