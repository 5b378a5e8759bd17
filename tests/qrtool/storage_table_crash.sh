#!/usr/bin/env bash
# A table's commit killed at every named point of the commit protocol
# (QR_CRASH_AT): the next command that opens the folder recovers it to the
# last committed content (the new one once the journal is gone), the file's
# structures hold, and no journal is left.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# A table with committed records, then one more transaction of changes.
start() {
  rm -rf "$1" && mkdir "$1"
  "$q" table-create "$1/t.qrt" Id:Int32 Name:ShortString:40 >/dev/null &&
    "$q" table-stress "$1/t.qrt" --seed 5 --ops 400 --commit-every 50 >/dev/null
}
change() { "$q" table-stress "$1/t.qrt" --seed 6 --ops 120 --commit-every 1000; }

start ref && old=$("$q" table-digest ref/t.qrt) && change ref >/dev/null && new=$("$q" table-digest ref/t.qrt) ||
  { echo "FAIL the reference run"; exit 1; }
[ "$old" != "$new" ] || { echo "FAIL the change changes nothing"; fail=1; }

for case in journal-written:old journal-complete:old tables-synced:old journal-removed:new; do
  point=${case%%:*}
  start db || { echo "FAIL setting up before $point"; fail=1; continue; }
  QR_CRASH_AT=$point change db >/dev/null
  check 3 $? "table-stress ends at $point"
  now=$("$q" table-digest db/t.qrt)
  if [ "${case#*:}" = old ]; then check "$old" "$now" "records after a crash at $point"; else check "$new" "$now" "records after a crash at $point"; fi
  case "$("$q" table-verify db/t.qrt)" in "ok records="*) ;; *) echo "FAIL table-verify after $point"; fail=1 ;; esac
  [ -z "$(ls db | grep 'n\$2$')" ] || { echo "FAIL a journal is left after $point"; fail=1; }
done
exit $fail
