#!/usr/bin/env bash
# One transaction that changes more than twice the cache's worth of blocks
# (a load of rows into a table that already holds some, so that committed
# pages change as well as new ones appear), killed at every named point of
# its commit (QR_CRASH_AT), and once rolled back: the next command finds
# exactly the old rows or exactly the new ones, the file's structures hold
# and no journal is left.  The sanitizer build's slice (QR_SMALL_SCALE) kills
# the commit at one point before and one after it is whole, besides the
# points only a transaction past the cache reaches (every point of the
# protocol is tried on small tables by storage_table_crash).
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

rows() { awk -v from="$1" -v to="$2" 'BEGIN { print "Id,Name"; for (i = from; i < to; i++) printf "%d,name %07d %s\n", i, (i * 7919) % 1000003, sprintf("%080d", i) }'; }
rows 0 20000 >base.csv
rows 20000 140000 >load.csv

start() {
  rm -rf "$1" && mkdir "$1"
  "$q" table-create "$1/t.qrt" Id:Int32 Name:ShortString:120 --index ByName:Name+Id --index ById:Id:unique >/dev/null &&
    "$q" table-insert "$1/t.qrt" <base.csv >/dev/null
}
change() { "$q" table-insert "$1/t.qrt" <load.csv; }

start ref && old=$("$q" table-digest ref/t.qrt) && before=$(stat -c %s ref/t.qrt) && change ref >/dev/null &&
  new=$("$q" table-digest ref/t.qrt) || { echo "FAIL the reference run"; exit 1; }
[ "$old" != "$new" ] || { echo "FAIL the load changes nothing"; fail=1; }
# The default cache is 10 MB: the load must write well past twice that.
grown=$(($(stat -c %s ref/t.qrt) - before))
[ "$grown" -gt $((20 << 20)) ] || { echo "FAIL the load grows the file by $grown bytes only"; fail=1; }

for case in $(whole_or_small "journal-written:old journal-complete:old tables-written:new tables-synced:new journal-removed:new" \
  "journal-complete:old tables-written:new"); do
  point=${case%%:*}
  start db || { echo "FAIL setting up before $point"; fail=1; continue; }
  QR_CRASH_AT=$point change db >/dev/null 2>&1
  check 3 $? "table-insert ends at $point"
  now=$("$q" table-digest db/t.qrt)
  if [ "${case#*:}" = old ]; then want=$old; else want=$new; fi
  check "$want" "$now" "rows after a crash at $point"
  case "$("$q" table-verify db/t.qrt)" in "ok records="*) ;; *) echo "FAIL table-verify after $point"; fail=1 ;; esac
  [ -z "$(ls db | grep 'n\$2$')" ] || { echo "FAIL a journal is left after $point"; fail=1; }
done
# Killed while the load runs, once hundreds of its new pages have left the
# cache for their places past the file's committed end: the file is longer,
# the table is the old one.
start db || { echo "FAIL setting up before the early writes"; fail=1; }
base=$(stat -c %s db/t.qrt)
QR_CRASH_AT=block-written-early:400 change db >/dev/null 2>&1
check 3 $? "table-insert ends after its 400th early page"
grown=$(($(stat -c %s db/t.qrt) - base))
[ "$grown" -ge $((400 * 4096)) ] || { echo "FAIL only $grown bytes reached the file before the commit"; fail=1; }
check "$old" "$("$q" table-digest db/t.qrt)" "rows after a crash before the commit"
case "$("$q" table-verify db/t.qrt)" in "ok records="*) ;; *) echo "FAIL table-verify after the early writes"; fail=1 ;; esac
# The next load over the same places commits whole.
change db >/dev/null || { echo "FAIL the load after the crash"; fail=1; }
check "$new" "$("$q" table-digest db/t.qrt)" "rows after the load that follows"

# The same load rolled back by its last row (a key already there), after
# its new pages went to their places past the committed end: the old rows,
# the structures whole, the file longer; the load then commits whole.
start db || { echo "FAIL setting up before the rolled-back load"; fail=1; }
base=$(stat -c %s db/t.qrt)
(cat load.csv; echo "5,a key already there") | "$q" table-insert db/t.qrt >/dev/null 2>&1
check 1 $? "table-insert of a load whose last row is refused"
grown=$(($(stat -c %s db/t.qrt) - base))
[ "$grown" -gt $((20 << 20)) ] || { echo "FAIL the rolled-back load wrote $grown bytes early only"; fail=1; }
check "$old" "$("$q" table-digest db/t.qrt)" "rows after the rolled-back load"
case "$("$q" table-verify db/t.qrt)" in "ok records=20000 "*) ;; *) echo "FAIL table-verify after the rolled-back load"; fail=1 ;; esac
change db >/dev/null || { echo "FAIL the load after the rolled-back one"; fail=1; }
check "$new" "$("$q" table-digest db/t.qrt)" "rows after the load that follows the rolled-back one"

# Every row of the loaded table deleted in one transaction: each data block
# and index node it changes is a committed one, some four times the cache's
# worth, so most leave the cache long before the commit, for their own
# places (their prior images journalled first).  Killed once twice the
# cache's worth of them has been written in place, once the journal holds
# its first batch of prior images, and at the commit's points: the rows
# before or none, the structures whole, no journal.
del() { "$q" table-delete "$1/t.qrt" --all; }
cp -r ref full && del ref >/dev/null && empty=$("$q" table-digest ref/t.qrt) ||
  { echo "FAIL the reference delete"; fail=1; }
[ "$new" != "$empty" ] || { echo "FAIL the delete changes nothing"; fail=1; }
# 5120 blocks of 4 KB: twice the default 10 MB cache.
for case in $(whole_or_small "block-written-in-place:5120:old journal-spilled:1:old journal-written:old journal-complete:old
  tables-written:new journal-removed:new" "block-written-in-place:5120:old journal-spilled:1:old tables-written:new"); do
  point=${case%:*}
  rm -rf db && cp -r full db || { echo "FAIL setting up before $point"; fail=1; continue; }
  QR_CRASH_AT=$point del db >/dev/null 2>&1
  check 3 $? "table-delete ends at $point"
  if [ "${case##*:}" = old ]; then want=$new; else want=$empty; fi
  check "$want" "$("$q" table-digest db/t.qrt)" "rows after a crash of the delete at $point"
  case "$("$q" table-verify db/t.qrt)" in "ok records="*) ;; *) echo "FAIL table-verify after the delete's $point"; fail=1 ;; esac
  [ -z "$(ls db | grep 'n\$2$')" ] || { echo "FAIL a journal is left after the delete's $point"; fail=1; }
done
exit $fail
