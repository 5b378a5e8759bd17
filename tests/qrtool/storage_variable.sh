#!/usr/bin/env bash
# Variable-length tables: records kept as heap items, packed by the smart
# compression or stored as they are; CSV in and out, the structure check
# (records, moves, the heap's free-space table), seeded stress runs whose
# digest a fresh process recomputes, records too long for any block, and a
# commit killed at every named point of the commit protocol.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

check "created=v.qrt fields=3 record=92 block_size=4096" \
  "$("$q" table-create v.qrt Id:Int32 Name:ShortString:30 Note:NullString:50 --engine variable --compression smart)" \
  "table-create of a variable table"
check "inserted 3" "$(printf 'Id,Name,Note\n1,ann,first\n2,NULL,""\n3,"b,c",NULL\n' | "$q" table-insert v.qrt)" \
  "table-insert into a variable table"
check 'Id,Name,Note
1,ann,first
2,NULL,""
3,"b,c",NULL' "$("$q" table-scan v.qrt)" "table-scan of a variable table"
case "$("$q" table-verify v.qrt)" in "ok records=3 "*) ;; *) echo "FAIL table-verify of a small variable table"; fail=1 ;; esac

# Stress with wide and null-terminated strings whose lengths change on every
# update (records grow until they move and shrink back), with rollbacks.
for c in smart null; do
  "$q" table-create s_$c.qrt A:Int64 B:ShortString:200 W:WideString:40 N:NullString:90 --engine variable \
    --compression $c >/dev/null || { echo "FAIL table-create s_$c"; fail=1; }
  out=$("$q" table-stress s_$c.qrt --seed 7 --ops 4000 --commit-every 30 --rollback-every 3) ||
    { echo "FAIL table-stress ($c): $out"; fail=1; }
  check "$out" "$("$q" table-digest s_$c.qrt)" "table-digest agrees with table-stress ($c)"
  check "ok ${out%% digest=*}" "$("$q" table-verify s_$c.qrt | sed 's/ blocks=.*//')" "table-verify after stress ($c)"
  again=$("$q" table-stress s_$c.qrt --seed 8 --ops 500 --commit-every 1 --rollback-every 2)
  check "$again" "$("$q" table-digest s_$c.qrt)" "a second stress run ($c)"
done

# Options that do not fit, and a record longer than any heap block holds.
"$q" table-create x.qrt Id:Int32 --compression smart >/dev/null 2>&1
check 2 $? "--compression without a packing record engine"
"$q" table-create x.qrt Id:Int32 --engine variable --compression zip >/dev/null 2>err
check 1 $? "an unknown compression engine"
case "$(cat err)" in *'Unknown RecordCompression engine: "zip"'*) ;; *) echo "FAIL unknown compression: [$(cat err)]"; fail=1 ;; esac
check "created=wide.qrt fields=1 record=65484 block_size=65536" \
  "$("$q" table-create wide.qrt B:ByteArray:65480 --engine variable)" "a long record raises the block size"
"$q" table-create huge.qrt B:ByteArray:65500 --engine variable >/dev/null 2>err
check 1 $? "a record no heap block holds"
case "$(cat err)" in *15495*) ;; *) echo "FAIL too long a record: [$(cat err)]"; fail=1 ;; esac
[ ! -e x.qrt ] && [ ! -e huge.qrt ] || { echo "FAIL a refused table-create left a file"; fail=1; }

# A commit killed at each point recovers to the last committed records.
start() {
  rm -rf "$1" && mkdir "$1"
  "$q" table-create "$1/t.qrt" Id:Int32 Name:ShortString:120 --engine variable --compression smart >/dev/null &&
    "$q" table-stress "$1/t.qrt" --seed 5 --ops 400 --commit-every 50 >/dev/null
}
change() { "$q" table-stress "$1/t.qrt" --seed 6 --ops 150 --commit-every 1000; }
start ref && old=$("$q" table-digest ref/t.qrt) && change ref >/dev/null && new=$("$q" table-digest ref/t.qrt) ||
  { echo "FAIL the reference run"; exit 1; }
for case in journal-written:old journal-complete:old tables-synced:old journal-removed:new; do
  point=${case%%:*}
  start db || { echo "FAIL setting up before $point"; fail=1; continue; }
  QR_CRASH_AT=$point change db >/dev/null
  check 3 $? "table-stress ends at $point"
  now=$("$q" table-digest db/t.qrt)
  if [ "${case#*:}" = old ]; then check "$old" "$now" "records after a crash at $point"; else check "$new" "$now" "records after a crash at $point"; fi
  case "$("$q" table-verify db/t.qrt)" in "ok records="*) ;; *) echo "FAIL table-verify after $point"; fail=1 ;; esac
done
exit $fail
