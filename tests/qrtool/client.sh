#!/usr/bin/env bash
# qrtool db-error, field-map and dataset-run: the client error class, the
# field mappers and the session and database components from the shell.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
check "QuarlDB: Table1: Invalid alias name. Empty string is not allowed. [\$2753/10067]
string=<origin> Empty string is not allowed.
code=10067 os=0 pending=0" \
  "$("$q" db-error 10067 --component Table1 --pending '10067:<origin> Empty string is not allowed.')" "pending text used"
check "QuarlDB: Table1: Invalid alias name. [\$2753/10067]
string=
code=10067 os=0 pending=0" "$("$q" db-error 10067 --component Table1 --pending '10024:other')" "pending text of another code"
check "RecRev fields are read-only [\$2906/10502]" "$("$q" db-error 10502 --text 'RecRev fields are read-only' | head -1)" "code text"
check "QuarlDB: <unnamed TqrTable instance> (FieldName: Amount): Disk full [no error code]
string=Disk full
code=0 os=33 pending=0
detail OSError=33" "$("$q" db-error --unnamed TqrTable --field Amount --text 'Disk<detail>OSError=33</detail> full')" "field of an unnamed component"
check "x [no error code]" "$("$q" db-error --text x | head -1)" "no code, no component"

check "platform=8D976E1283C0F33F value=[1.2345]" "$("$q" field-map Currency read 3930000000000000)" "currency read"
check "engine=FF" "$("$q" field-map Boolean write 1)" "boolean write"
check "type=ftUnknown size=0 attrs=- mapper=none" "$("$q" field-map FmtBCD:10:2 info)" "no mapper"
check "type=ftBCD size=0 attrs=- mapper=TqrBcdVclFieldMapper precision=18 scale=2 normalize=1" "$("$q" field-map BCD:0:2 info)" "bcd info"
check "type=ftInteger size=0 attrs=required,readonly,hiddencol mapper=TqrInt32VclFieldMapper" \
  "$("$q" field-map Int32 --required --hidden info)" "attributes"
check "type=ftString size=5 attrs=fixed mapper=TqrNullStringVclFieldMapper" "$("$q" field-map NullString:5 --padding 5 info)" "padded info"
check "platform=616220202000 value=[ab   ]" "$("$q" field-map NullString:5 --padding 5 read 616200000000)" "padded read"
check "engine=616200000000" "$("$q" field-map NullString:5 --padding 5 write 'ab   ')" "padded write"
check "engine=0361626300000000000000" "$("$q" field-map ShortString:10 write abc)" "short string"
check "platform=E9E000000000 value=[\\xE9\\xE0]" "$("$q" field-map NullString:5 --codepage 437 read 828500000000)" "translated read"
check "platform=828500000000 value=[\\x82\\x85]" "$("$q" field-map NullString:5 read 828500000000)" "untranslated read"
check "engine=828500000000" "$("$q" field-map NullString:5 --codepage 437 write $'\xe9\xe0')" "translated write"
check "error: Insufficient field size after translation into storage codepage [no error code]" \
  "$("$q" field-map NullString:1 --codepage 65001 write $'\xe9')" "translation too long"
check "error: RecRev fields are read-only [\$2906/10502]" "$("$q" field-map RecRev write 3)" "recrev write"
"$q" field-map RecRev write 3 >/dev/null; check 1 "$?" "recrev exit"
"$q" field-map Int16 write 99999 >/dev/null 2>&1; check 2 "$?" "out of range value"

check "error: QuarlDB: X: Unknown user name or password. [\$2734/10036]
logins=5" "$("$q" dataset-run --users ann/pw $'session X user=ann password=bad retries=3 answers=ann/x;ann/y;ann/z\nlogins')" "login retries"
check "user=ann" "$("$q" dataset-run --users ann/pw,bob/b 'session Y user=bob password=no answers=ann/pw')" "answer accepted"
check "active=0 alias=[] path=[C:\\] timeout=10000" "$("$q" dataset-run 'db D; set D AliasPath C:; show D')" "drive path"
check "db=1
db=1
error: QuarlDB: <unnamed TqrDatabase instance>: Unknown database. [\$271E/10014]
default=1
error: QuarlDB: S: Default session has been used in another thread [\$2107/8455]
intransaction=0
intransaction=1
Orders
count=1
exists=1
error: QuarlDB: DB: Table does not exist. [\$2728/10024]
exists=0" "$("$q" dataset-run 'opendb S db; opendb S Db; opendb S Db2; isdefault S; isdefault S thread; intrans DB; start DB; intrans DB; create DB Orders A:Int32; tables DB; exists DB Orders; deletetable DB Missing; emptytable DB Missing; deletetable DB Orders; exists DB Orders')" "statements"
"$q" dataset-run 'frob' 2>/dev/null; check 2 "$?" "unknown statement"
check "qrtool dataset-run: statement 2: unterminated quote" "$("$q" dataset-run $'show S\nshow "x' 2>&1 >/dev/null)" "unterminated quote"
# The dataset "T" of dataset-run.
rows() { printf 'Id,Name\n1,ann\n2,bob\n' | "$q" dataset-run --rows - Id:Int32 Name:ShortString:20 "$@"; }
check "2,bob
1,ann" "$(rows 'last; print; prior; print')" "last and prior"
check "error: QuarlDB: T: A RecRev field is required for optimistic locking [\$3001/12289]" \
  "$(rows 'option optimistic on; edit')" "optimistic without RecRev"
check "error: QuarlDB: T (FieldName: B): The BLOB stream is being opened for read/write access but the DataSet is not being edited [no error code]" \
  "$(printf 'Id\n1\n' | "$q" dataset-run --rows - Id:Int32 B:Blob 'blob-open B write')" "blob stream in browse"
check "1,ann
2,bob
count=2" "$(rows 'close; blockread 1; open; scan')" "block read"
check "2,bob
1,ann
count=2" "$(rows 'close; flip on; blockread 1; open; scan')" "block read backwards"
check "state=blockread bof=1 eof=0
error: QuarlDB: T: Capability not supported. [\$3001/12289]" "$(rows 'blockopts blobs; blockread 100; state; bookmark A')" "block-read bookmark without gboBookmarks"
check "compare=-1
compare=1
compare=-1
1,ann
valid=0" "$(rows 'bookmark A; next; bookmark B; compare A B; compare null A; compare A null; goto A; print; valid null')" "bookmarks"
check "1,carl,length=5
3,NULL,NULL
count=2
blob=hello" \
  "$(printf 'Id,Name\n1,ann\n' | "$q" dataset-run --rows - Id:Int32 Name:ShortString:20 B:Blob 'edit; set Name=carl; blob-write B hello; post; print; append; set Id=3; post; print; count; first; blob-read B')" "editing and BLOBs"
check "error: QuarlDB: T: All BLOB streams must be freed before executing this operation [no error code]
2,NULL" "$(printf 'Id\n1\n2\n' | "$q" dataset-run --rows - Id:Int32 B:Blob 'blob-open B read; next; blob-close; next; print')" "open stream blocks scrolling"
check "autoinc=5
stream=a\\x01b
S
count=1" "$(rows 'autoinc 5; stream-write S "a\x01b"; stream-read S; streams')" "auto-increment and table streams"
check "2,bob
1,ann
2,bob
count=2" "$(rows 'dataset U T; last; use T; gotocurrent U; print; dataset V T; scan')" "second dataset"
# Both engines: the server engine works on a temporary folder it removes.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for engine in memory server; do
  rows3() { printf 'Id,Name\n1,ann\n2,bob\n3,bea\n' | TMPDIR="$tmp" "$q" dataset-run --engine $engine --rows - Id:Int32 Name:ShortString:20 "$@"; }
  check "2,bob
3,bea
count=2" "$(rows3 "filter \"Name = 'b*'\"; filtered on; scan")" "partial filter ($engine)"
  check "found=1
2,bob" "$(rows3 'locate Name b partial; print')" "partial locate ($engine)"
  check "found=0
1,ann
found=1
3,bea
result=2
result=NULL
3,bea" "$(rows3 'locate Name BE partial; print; locate Name BE nocase partial; print; lookup Name bob Id; lookup Name zed Id; print' 2>&1)" "locate options and lookup ($engine)"
  check "3,bea
count=1
2,bob
3,bea
count=2" "$(rows3 'onfilter Id > 2; filtered on; scan; onfilter off; onfilter Name >= b; first; scan')" "filter handler ($engine)"
  check "2,bob
count=1" "$(rows3 "filter \"name = 'BOB'\"; filteropts nocase; filtered on; scan")" "case-insensitive filter ($engine)"
  check "recno=2
3,bea" "$(rows3 'option recno on; first; next; recno; recno 3; print')" "record numbers ($engine)"
  check "1,ann
2,bob
3,bea
count=3" "$(rows3 'close; blockread 1; open; scan')" "block read ($engine)"
  check "error: Filter expression error at position 8: a field or a value expected at the end" \
    "$(rows3 'filter "Name = "')" "filter syntax error ($engine)"
  idx() { printf 'Id,Name\n1,ann\n2,bob\n3,bea\n' | TMPDIR="$tmp" "$q" dataset-run --engine $engine --index ByName:Name:nocase --index ById:Id:unique --rows - Id:Int32 Name:ShortString:20 "$@"; }
  check "found=1
2,bob
1,ann
count=1" "$(idx 'index ByName; findkey BOB; print; range a az; scan')" "key search and range ($engine)"
  check "Sequential Access Index
ByName
ById
count=3
Sequential Access Index - ixPrimary,ixUnique
ByName Name ixCaseInsensitive
ById Id ixUnique" "$(idx 'indexnames; indexdefs')" "index definitions ($engine)"
  check "3,bea
2,bob
2,bob
found=0
error: QuarlDB: T: Index does not exist. [\$270D/9997]
2,bob
3,bea
2,bob
count=2" "$(idx 'index ByName; findnearest bc; print; findnearest bea exclusive; print; findnearest zz; print; findkey zz; index Nope; print; range b - ; scan')" "nearest keys, unknown index, open range ($engine)"
  check "canmodify=1 readonly=0
exists=1
exists=0
count=0
canmodify=0 readonly=1
exists=0
exists=1" "$(rows3 'canmodify; exists T; exists Nope; emptytable; count; close; deactivate DB; set DB ReadOnly on; activate DB; open; canmodify; close; deactivate DB; set DB ReadOnly off; activate DB; deletetable T; exists T; exists DB')" "table operations ($engine)"
  check "1,1,a
3,1,c
count=2
2,2,b
count=1
9,2,NULL
2,2,b
9,2,NULL
count=2
1,1,a
3,1,c
2,2,b
9,2,NULL
count=4
Sequential Access Index
ByOwner
count=2
count=0" "$(rows3 'createtable D Id:Int32 Owner:Int32 Note:ShortString:10 --index ByOwner:Owner+Id --seqindex; dataset D; index ByOwner; append; set Id=1 Owner=1 Note=a; post; append; set Id=2 Owner=2 Note=b; post; append; set Id=3 Owner=1 Note=c; post; master T Id; scan; use T; next; use D; first; scan; insert; set Id=9; post; print; first; scan; master off; first; scan; indexnames; createtable E Id:Int32 --noindices; dataset E; indexnames')" "master/detail and createtable ($engine)"
  # Field rules from the command line, and a RecRev field read (never
  # written by the user).
  check "error: Field 'Name' must have a value
state=insert bof=1 eof=1
9,zed" "$(TMPDIR="$tmp" "$q" dataset-run --engine $engine --required Name --default Name=ann Id:Int32 Name:ShortString:20 'insert; set Id=9 Name=NULL; post; state; cancel; insert; set Id=9; set Name=zed; post; first; print')" "--required and --default ($engine)"
  check "9,ann" "$(TMPDIR="$tmp" "$q" dataset-run --engine $engine --default Name=ann Id:Int32 Name:ShortString:20 'insert; set Id=9; post; first; print')" "a default fills a new record ($engine)"
  check "1,0
error: QuarlDB: T (FieldName: Rev): Trying to modify read-only field. [\$2906/10502]
1,0" "$(printf 'Id,Rev\n1,0\n' | TMPDIR="$tmp" "$q" dataset-run --engine $engine --rows - Id:Int32 Rev:RecRev 'first; print; edit; set Rev=5; cancel; print')" "RecRev read, not written ($engine)"
done
check "" "$(ls -A "$tmp")" "temporary folder removed"
rmdir "$tmp"
"$q" dataset-run --engine server --users a/b 'logins' 2>/dev/null; check 2 "$?" "users need the memory engine"
# A failed statement makes the exit status 1; --stop-on-error ends the run there.
while IFS='@' read -r options script want status; do
  # shellcheck disable=SC2086
  out=$(printf 'Id\n1\n' | "$q" dataset-run $options --rows - Id:Int32 "$script" 2>/dev/null); rc=$?
  check "$(printf '%b' "$want")" "$out" "output of [$options $script]"
  check "$status" "$rc" "exit status of [$options $script]"
done <<'CASES'
@first; print@1@0
@post; print@error: T: Dataset not in edit or insert mode\n1@1
--stop-on-error@post; print@error: T: Dataset not in edit or insert mode@1
CASES
"$q" dataset-run --required Name Id:Int32 'first' 2>/dev/null; check 2 "$?" "--required names no field"
"$q" dataset-run --required Name 'show S' 2>/dev/null; check 2 "$?" "--required needs FIELDs"
exit $fail
