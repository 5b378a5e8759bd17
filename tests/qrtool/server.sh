#!/usr/bin/env bash
# qrtool srv and srv-counter: the engine's sizes, sessions and aliases,
# databases and tables through the script driver; a folder served by one
# process refused to another; a killed run leaves a counter file that does
# not go back.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$tmp"' EXIT
pid=
cd "$tmp"

# Activation sizes the cache from the physical memory and the temporary
# storage from a third of the free space.
check "$(printf 'ok state=Stopped\nok state=Stopped cache_mb=512 tempstore_mb=20')" \
  "$(printf 'engine activate\nengine info\n' | srv --phys-mem 1073741824 --free-bytes 62914560)" "activation sizes"
check "ok state=Stopped cache_mb=100 tempstore_mb=0" \
  "$(printf 'engine set MaxRAM 100\nengine activate\n' | srv --free-bytes -1 >/dev/null; printf 'engine set MaxRAM 100\nengine activate\nengine info\n' | srv --free-bytes -1 | tail -n 1)" \
  "unreadable free space gives no temporary storage"

# An empty directory: start, build, list, no transaction.
mkdir d1
dir=$(cd d1 && pwd -P)
check "$(printf 'ok state=Started\nok\nok path=%s/\nok\n  T\nok count=1\nerror=10257 No user transaction is currently in progress.' "$dir")" \
  "$(printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\nD list\nD level\n' "$dir" | srv)" "build and list"
case "$("$q" srv-counter d1)" in "ok file=valid "*) ;; *) echo "FAIL srv-counter after a run: $("$q" srv-counter d1)"; fail=1 ;; esac

# Sessions and aliases: a clash in a rename keeps the alias, a change of
# case renames, a path the settings text cannot hold is refused.
out=$(srv <<EOF2
engine start
session S
S alias-add DB1 $dir
S alias-add db1 /elsewhere
S alias-add Bad "a;b"
S alias-add DB2 $dir
S alias-mod DB1 DB2 ""
S alias-mod DB1 db1 ""
S alias-list
S password-add Key
S password-add key
S password-add Key
S password-remove none
S engines 2
S option-set SQL_DEFAULT_LOCALE 1036
S default-locale
S open D Name db1
S open E PATH $dir/ ro shareread
S open F path $tmp/missing
D dict T
D exists t
D build t Id:Int32
D build ##Own Id:Int32
D build <Mem> Id:Int32
D list
D start
D start
D level
D commit
D rollback
D rollback
D free
EOF2
)
case "$(echo "$out" | tail -n 1)" in "ok kb="[0-9]*) ;; *) echo "FAIL free: $(echo "$out" | tail -n 1)"; fail=1 ;; esac
check "ok state=Started
ok
ok
error=10009 Name not unique in this context.
error=9986 Invalid parameter.
ok
error=10009 Name not unique in this context.
ok
  db1=$dir
  DB2=$dir
ok count=2
ok
ok
error=10009 Name not unique in this context.
error=8712 Could not find object.
error=8712 Could not find object.
ok
ok lcid=1036
ok path=$dir/
error=10253 Object cannot be opened for exclusive use.
error=10018 The alias references a directory that does not exist. (\"$tmp/missing\")
  field Id:Int32
  index Sequential Access Index default
ok fields=1 indices=1
ok exists=1
error=13060 Table already exists.
ok
ok
  ##Own
  <Mem>
  T
ok count=3
ok
ok
ok level=1
ok
ok
error=10257 No user transaction is currently in progress." "$(echo "$out" | sed '$d')" "sessions, aliases and tables"

# Rename, empty and delete of a table file; a table built with a password
# is not deleted by a password that does not fit.
out=$(srv <<EOF2
engine start
session S
S open D path $dir
D build Idx Id:Int32 Name:ShortString:20 --index ByName:Name:unique --index ById:Id:desc
D dict Idx
D rename Idx Moved
D exists Idx
D empty Moved
D delete Moved
D exists Moved
D build Rules Id:Int32 Status:ShortString:8 --default Status=new --required Id
D build Secret Id:Int32 --password right
D delete Secret password=wrong
D exists Secret
D delete Secret password=right
D exists Secret
EOF2
)
check "ok state=Started
ok
ok path=$dir/
ok
  field Id:Int32
  field Name:ShortString:20
  index Sequential Access Index default
  index ByName:Name:unique
  index ById:Id:desc
ok fields=2 indices=3
ok
ok exists=0
ok
ok
ok exists=0
ok
ok
error=10015 Invalid password given. [$dir/Secret.qr1]
ok exists=1
ok
ok exists=0" "$out" "rename, empty, delete"

# The settings block round-trips through its hex form; engine properties
# refuse changes while the engine runs; --details shows an error's details.
hex=$(printf 'engine set ServerName Main\nengine set Options IsSecure,CloseInactiveTables\nengine settings-out\n' | srv | tail -n 1)
check "$(printf 'ok\nok ServerName=Main\nok Options=CloseInactiveTables,IsSecure')" \
  "$(printf 'engine settings-in %s\nengine get ServerName\nengine get Options\n' "${hex#ok hex=}" | srv)" "settings block round trip"
case "$(printf 'engine settings-in 0201\n' | srv)" in "error="*) ;; *) echo "FAIL a cut settings block was taken"; fail=1 ;; esac
case "$(printf 'engine start\nengine set MaxRAM 5\n' | srv | tail -n 1)" in "error="*"inactive"*) ;; *) echo "FAIL MaxRAM changed while started"; fail=1 ;; esac
stats=$(printf 'engine stats\n' | srv)
n=$(echo "$stats" | grep -c '^  ')
check "ok count=$n" "$(echo "$stats" | tail -n 1)" "engine stats count"
case "$stats" in *"  Folders=0"*"  Tables=0"*) ;; *) echo "FAIL engine stats: $stats"; fail=1 ;; esac
case "$(printf 'engine start\nsession S\nS open D path %s\nD free\n' "$dir" | srv --free-bytes -1 --details | tail -n 1)" in
  "error=11047 "*) ;;
  *) echo "FAIL free space that cannot be read"; fail=1 ;;
esac

# Script faults: exit 2 with the line, nothing after it runs.
printf 'engine start\nnobody list\necho never\n' | srv >out 2>err
check 2 $? "unbound name exit status"
check "ok state=Started" "$(cat out)" "nothing runs after a script fault"
check 'qrtool srv: line 2: no object is named "nobody"' "$(cat err)" "script fault message"
printf 'engine start\nsession S\nsession S\n' | srv >/dev/null 2>err
check 2 $? "rebound name"
printf '@1 wait\n' | srv >/dev/null 2>err
check 2 $? "wait without a pending command"
printf 'echo "open\n' | srv >/dev/null 2>err
check 2 $? "open quote"
check 'a "b" \x07' "$(printf 'echo a "\\"b\\"" "\\x07"\n' | srv)" "echo with escapes"

# Threads: @T& keeps its output for @T wait; pending output at the end.
check "$(printf 'first\nok\nsecond')" \
  "$(printf '@1& sleep 20\necho first\n@1 wait\n@2& echo second\n' | srv)" "worker output order"

# --stop-on-error ends at the first error line with 1.
printf 'engine start\nsession S\nS alias-path none\necho never\n' | srv --stop-on-error >out
check 1 $? "stop on error"
check "never" "$(printf 'engine start\nsession S\nS alias-path none\necho never\n' | srv | tail -n 1)" "errors go on"

# A served folder is refused to a second process.
mkdir d2
printf 'engine start\nsession S\nS open D path %s\necho opened\nsleep 5000\n' "$tmp/d2" >first.txt
"$q" srv first.txt >first.out &
pid=$!
for i in $(seq 1 100); do grep -q opened first.out 2>/dev/null && break; sleep 0.1; done
case "$(printf 'engine start\nsession S\nS open D path %s\n' "$tmp/d2" | srv | tail -n 1)" in
  "error=10245 "*) ;;
  *) echo "FAIL a second process opened a served folder"; fail=1 ;;
esac
kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null

# Read-only engines share a folder; a writing engine is refused while one
# serves it, and a reader while a writer does.
mkdir d6
printf 'engine set Options ReadOnly\nengine start\nsession S\nS open D path %s\necho opened\nsleep 5000\n' "$tmp/d6" >ro.txt
"$q" srv ro.txt >ro.out &
pid=$!
for i in $(seq 1 100); do grep -q opened ro.out 2>/dev/null && break; sleep 0.1; done
check "ok count=0" "$(printf 'engine set Options ReadOnly\nengine start\nsession S\nS open D path %s\nD list\n' "$tmp/d6" | srv | tail -n 1)" \
  "a second read-only engine"
case "$(printf 'engine start\nsession S\nS open D path %s\n' "$tmp/d6" | srv | tail -n 1)" in
  "error=10245 "*) ;;
  *) echo "FAIL a writing engine opened a folder a read-only engine serves"; fail=1 ;;
esac
kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null
check "" "$(ls -A d6)" "read-only engines make no file in the folder"

# A read-only copy of a folder (no write bit anywhere) is only read, for
# root too: its listing stays as it was and a writing cursor is refused.
mkdir d7
printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\n' "$tmp/d7" | srv >/dev/null
cp -r d7 d7ro && rm -f d7ro/quarldb.lck d7ro/qrTrans.cfg && chmod -R a-w d7ro
before=$(ls -lA --time-style=+%s d7ro)
check "ok count=0
error=10501 Database is read only." \
  "$(printf 'engine start\nsession S\nS open D path %s\nD cursor C T ro\nC count\nD cursor W T rw\n' "$tmp/d7ro" | srv | tail -n 2)" \
  "a read-only copy is read"
check "$before" "$(ls -lA --time-style=+%s d7ro)" "a read-only copy's listing is unchanged"
chmod -R u+w d7ro

# A file too short to hold a table's header is no table file, not a failed read.
mkdir d8 && printf 'QR!2 and no more' > d8/C.qr1
check "error=9992 \"$tmp/d8/C.qr1\" is not a QuarlDB formatted file, or its file header is corrupt" \
  "$(printf 'engine start\nsession S\nS open D path %s\nD cursor C C\n' "$tmp/d8" | srv | tail -n 1)" "a short file"

# kill -9 right after a folder open: the counter file does not go back below
# the number that run loaded.
mkdir d3
printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\nD build U Id:Int32\n' "$tmp/d3" | srv >/dev/null
before=$("$q" srv-counter d3 | sed 's/.* number=\([0-9]*\).*/\1/')
printf 'engine start\nsession S\nS open D path %s\necho opened\nsleep 5000\n' "$tmp/d3" >third.txt
"$q" srv third.txt >third.out &
pid=$!
for i in $(seq 1 100); do grep -q opened third.out 2>/dev/null && break; sleep 0.1; done
kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null
after=$("$q" srv-counter d3 | sed 's/.* number=\([0-9]*\).*/\1/')
[ "$after" -ge "$before" ] || { echo "FAIL the counter went back from $before to $after after kill -9"; fail=1; }

# A build cut short at each point of its commit: after the next open the
# table is either absent or whole, the other table is untouched, every table
# file verifies and no journal is left.
for point in journal-written journal-complete tables-written tables-synced journal-removed; do
  rm -rf d5 && mkdir d5
  printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\n' "$tmp/d5" | srv >/dev/null
  printf 'engine start\nsession S\nS open D path %s\nD build U Id:Int32 Name:ShortString:9\n' "$tmp/d5" |
    QR_CRASH_AT=$point srv >/dev/null
  check 3 $? "the build ends at $point"
  out=$(printf 'engine start\nsession S\nS open D path %s\nD list\nD dict T\n' "$tmp/d5" | srv)
  case "$out" in
    *"  T"$'\n'"  U"$'\n'"ok count=2"*)
      check "ok fields=2 indices=1" "$(printf 'engine start\nsession S\nS open D path %s\nD dict U\n' "$tmp/d5" | srv | tail -n 1)" \
        "a table built up to $point is whole" ;;
    *"  T"$'\n'"ok count=1"*) ;;
    *) echo "FAIL tables after a crash at $point: $out"; fail=1 ;;
  esac
  case "$out" in *"ok fields=1 indices=1") ;; *) echo "FAIL the other table after a crash at $point: $out"; fail=1 ;; esac
  for f in d5/*.qr1; do
    case "$("$q" table-verify "$f")" in "ok records="*) ;; *) echo "FAIL table-verify $f after $point"; fail=1 ;; esac
  done
  [ -z "$(ls d5 | grep 'n\$2$')" ] || { echo "FAIL a journal is left after $point"; fail=1; }
done

# srv-counter: a file of 9 bytes is invalid and the scan decides.
mkdir d4
check "ok file=missing number=1 scan=1" "$("$q" srv-counter d4)" "srv-counter of an empty folder"
printf '123456789' > d3/qrTrans.cfg
case "$("$q" srv-counter d3)" in "ok file=invalid number="*" scan="*) ;; *) echo "FAIL 9-byte counter file"; fail=1 ;; esac
n=$("$q" srv-counter d3 | sed 's/.* number=\([0-9]*\) scan=\([0-9]*\)/\1 \2/')
check "${n#* }" "${n% *}" "an invalid counter file gives the scan's number"

# A password table's dictionary needs its password, whether the table is
# closed, open for a cursor that gave it, or kept open after that cursor.
mkdir pwdir
out=$(srv <<EOF2
engine start
session S
S open D path $PWD/pwdir
D build PW Id:Int32 --password pw
D dict PW
D cursor C PW password=pw
D dict PW
close C
D dict PW
S password-add pw
D dict PW
EOF2
)
check "ok state=Started
ok
ok path=$PWD/pwdir/
ok
error=10015 Invalid password given. [$PWD/pwdir/PW.qr1]
ok index=0
error=10015 Invalid password given.
ok
error=10015 Invalid password given.
ok
  field Id:Int32
  index Sequential Access Index default
ok fields=1 indices=1" "$out" "a password table's dictionary"

exit $fail
