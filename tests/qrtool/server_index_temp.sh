#!/usr/bin/env bash
# qrtool srv: temporary tables (a cursor's own table, gone with its last
# cursor) and indices added to and dropped from tables, through cursors and
# through the database.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# Key violations carry the file's path; their first line is enough here.
srv() { "$q" srv "$@" | sed 's/Key violation\..*/Key violation./'; }
temps() { ls "$dir" | grep -c '\.qrtmp$'; }

# A temporary table with an index: rows read in key order, a duplicate
# refused; its file is there while the cursor is and gone after it.
fresh
out=$(srv <<EOF
engine start
session S
S open D path $dir
D temp C Id:Int32 Name:ShortString:10 --index ById:Id:unique
C insert 3,c
C insert 1,a
C insert 2,b
C insert 2,x
C index ById
C scan
D list
EOF
)
check "ok index=0
ok
ok
ok
error=9729 Key violation.
ok index=1
  Id,Name
  1,a
  2,b
  3,c
ok count=3
ok count=0" "$(echo "$out" | tail -n +4)" "temporary table"
check 0 "$(temps)" "no temporary file left"

# Indices through a cursor: added from the rows (made the default), a
# unique one refused on duplicates with the table unchanged, dropped by
# name and by number; the last drop leaves the table without indices.
fresh
check "ok
error=9729 Key violation.
  field Id:Int32
  field Name:ShortString:10
  index Sequential Access Index
  index ByName:Name default
ok fields=2 indices=2
ok index=1
  Id,Name
  2,a
  1,b
  3,b
ok count=3
error=10027 Index already exists.
ok
ok
error=9997 Index does not exist.
ok
ok
error=10757 Table is not indexed.
  field Id:Int32
  field Name:ShortString:10
ok fields=2 indices=0" "$(srv <<EOF | tail -n +9
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10
D cursor C T
C insert 1,b
C insert 2,a
C insert 3,b
C add-index ByName:Name default
C add-index UName:Name:unique
D dict T
C index ByName
C scan
C add-index byname:Id
C add-index ById:Id
C drop-index ByName
C drop-index Nope
C drop-index #0
C drop-index #0
C drop-index #0
D dict T
EOF
)" "cursor indices"

# Indices through the database: the table must be free for an exclusive
# cursor; names are checked first.
fresh
check "ok
ok
ok index=0
error=10253 Object cannot be opened for exclusive use.
ok
error=10022 Invalid index name. \"*\" is not a valid character.
ok
ok
ok fields=2 indices=0" "$(srv <<EOF | tail -n +4 | grep -v '^  '
engine start
session S
S open D path $dir
D build T Id:Int32 Name:ShortString:10
D add-index T ById:Id:unique default
D cursor C T
D drop-index T ById
close C
D drop-index T "By*Id"
D drop-index T #1
D drop-index T #0
D dict T
EOF
)" "database indices"

# Renaming a field of a temporary table: a name clash (case-insensitive)
# and a number outside the fields are refused and change nothing; the new
# name is what rows print under; a second cursor on the table (a duplicate)
# makes renames refused, and so does a named table.
fresh
out=$(srv <<EOF
engine start
session S
S open D path $dir
D temp C Id:Int32 Name:ShortString:5
C rename-field 1 Label
C rename-field 0 label
C rename-field 2 X
C rename-field -1 X
C rename-field 1 Id
C insert 1,ab
C first
C scan
C dup C2
C rename-field 0 Key
C2 rename-field 0 Key
close C2
C rename-field 0 Key
C first
C scan
D build T Id:Int32
D cursor K T
K rename-field 0 Key
EOF
)
check "ok state=Started
ok
ok path=$dir/
ok index=0
ok
error=10009 Name not unique in this context.
error=9999 Invalid descriptor number.
error=9999 Invalid descriptor number.
error=10009 Name not unique in this context.
ok
ok
  Id,Label
  1,ab
ok count=1
ok
error=12289 Capability not supported.
error=12289 Capability not supported.
ok
ok
ok
  Key,Label
  1,ab
ok count=1
ok
ok index=0
error=12289 Capability not supported." "$out" "field renames"

# Script errors: a bad index spec, a bad number, a temp without fields.
for bad in "D add-index T Nope:Zip" "D drop-index T #x" "D temp X" "D temp X Id:Int32 --bogus"; do
  fresh
  printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\n%s\n' "$dir" "$bad" | "$q" srv >/dev/null 2>&1
  check 2 "$?" "script error: $bad"
done
exit $fail
