#!/usr/bin/env bash
# qrtool srv record revisions: two sessions read one record; the first
# modify stores the next revision, the other session's modify from its
# older copy answers 10259 with its text and changes nothing, and goes
# through once it read the record again.  A table without a RecRev field
# takes both modifies (the last one wins).
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir d && dir=$(cd d && pwd -P)
run() {
  "$q" srv <<EOF | tail -n +12
engine start
session S
session S2
S open D path $dir
S2 open E path $dir
D build $1 Id:Int32 Name:ShortString:10 $2 --index ById:Id:unique
D cursor C $1
E cursor X $1
C insert Id=1,Name=a
C first
X first
C next
X next
C modify Name=b
C get
X modify Name=c
X get
X modify Name=c
X get
EOF
}
check "ok 1,a,0
ok 1,a,0
ok
ok 1,b,1
error=10259 Couldn't perform the edit because another user changed the record.
ok 1,b,1
ok
ok 1,c,2" "$(run R Rev:RecRev)" "a stale modify with a record revision"
check "ok 1,a
ok 1,a
ok
ok 1,b
ok
ok 1,c
ok
ok 1,c" "$(run P '')" "the same modifies without a record revision"
check "ok records=1" "$("$q" table-verify "$dir/R.qr1" | tail -n 1 | sed 's/ blocks=.*//')" "the table is sound"
exit $fail
