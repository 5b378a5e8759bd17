#!/usr/bin/env bash
# A table's commit killed at every named point of the commit protocol
# (QR_CRASH_AT): the next command that opens the folder recovers it to the
# last committed content (the new one once the journal is gone), the file's
# structures hold, and no journal is left.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# A table with committed records, then one more transaction of changes;
# once for each record engine (the variable one packing its records), and
# once with indices besides the index of RefNrs every table keeps, so that
# the transaction splits and merges their pages too.
for engine in static "variable --compression smart" \
  "static --index ByName:Name+Id:desc --index ById:Id:unique --index ByNameToo:Name"; do
  start() {
    rm -rf "$1" && mkdir "$1"
    "$q" table-create "$1/t.qrt" Id:Int32 Name:ShortString:120 --engine $engine >/dev/null &&
      "$q" table-stress "$1/t.qrt" --seed 5 --ops 400 --commit-every 50 >/dev/null
  }
  change() { "$q" table-stress "$1/t.qrt" --seed 6 --ops 150 --commit-every 1000; }

  start ref && old=$("$q" table-digest ref/t.qrt) && change ref >/dev/null && new=$("$q" table-digest ref/t.qrt) ||
    { echo "FAIL the reference run ($engine)"; exit 1; }
  [ "$old" != "$new" ] || { echo "FAIL the change changes nothing ($engine)"; fail=1; }

  # Once every table block is written (the kill leaves the system's cache to
  # reach the disk) the commit is whole and recovery keeps it, as it must for
  # a journal whose removal a power cut undid after the commit returned.
  for case in journal-written:old journal-complete:old tables-written:new tables-synced:new journal-removed:new; do
    point=${case%%:*}
    start db || { echo "FAIL setting up before $point ($engine)"; fail=1; continue; }
    QR_CRASH_AT=$point change db >/dev/null
    check 3 $? "table-stress ends at $point ($engine)"
    now=$("$q" table-digest db/t.qrt)
    if [ "${case#*:}" = old ]; then want=$old; else want=$new; fi
    check "$want" "$now" "records after a crash at $point ($engine)"
    case "$("$q" table-verify db/t.qrt)" in "ok records="*) ;; *) echo "FAIL table-verify after $point ($engine)"; fail=1 ;; esac
    [ -z "$(ls db | grep 'n\$2$')" ] || { echo "FAIL a journal is left after $point ($engine)"; fail=1; }
  done
done
exit $fail
