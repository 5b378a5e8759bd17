#!/usr/bin/env bash
# BLOBs from the shell: random changes of both engines agree with their model
# and with a fresh process's digest; BLOB fields go in from files and come out
# into files unchanged; a commit killed at every named point of the commit
# protocol (QR_CRASH_AT) leaves the BLOBs as the last committed transaction
# left them.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

for engine in simple segmented; do
  out=$("$q" blob-stress "b_$engine.qrt" --engine $engine --blobs 3 --ops 600 --max-size 200000 --seed 3)
  check 0 $? "blob-stress ($engine)"
  check 3 "$(echo "$out" | grep -c '^blob=')" "one digest per BLOB ($engine)"
  check "$out" "$("$q" blob-digest "b_$engine.qrt")" "blob-digest in a fresh process ($engine)"
  # The same seed gives the same BLOBs whatever engine keeps them.
  [ $engine = simple ] && simple=$out
  [ $engine = segmented ] && check "$simple" "$out" "both engines hold the same BLOBs"
  # Continuing on the file starts from what it holds.
  "$q" blob-stress "b_$engine.qrt" --ops 300 --seed 4 --commit-every 7 >/dev/null
  check 0 $? "blob-stress on an existing file ($engine)"
done
"$q" blob-stress b_simple.qrt --engine segmented --ops 1 --seed 1 >/dev/null 2>&1
check 1 $? "blob-stress refuses another engine than the file's"
"$q" blob-stress new.qrt --ops 1 --seed 1 >/dev/null 2>&1
check 2 $? "blob-stress needs --engine for a new file"
"$q" blob-stress new.qrt --engine chained --ops 1 --seed 1 >/dev/null 2>&1
check 2 $? "blob-stress refuses an unknown engine"
[ ! -e new.qrt ] || { echo "FAIL a refused blob-stress made a file"; fail=1; }

# BLOB fields through table-insert and table-scan.
head -c 100000 /dev/urandom >big.bin
printf 'short' >small.bin
for engine in qr1xSimple ux0pPdsccau; do
  rm -rf t.qrt out && mkdir out
  "$q" table-create t.qrt Id:Int32 Pic:Blob --blob-engine $engine >/dev/null
  printf 'Id,Pic\n1,@big.bin\n2,@small.bin\n3,NULL\n4,inline\n' | "$q" table-insert t.qrt >/dev/null
  check 0 $? "table-insert with @FILE ($engine)"
  check "1,length=100000 2,length=5 3,NULL 4,length=6" "$("$q" table-scan t.qrt | tail -n +2 | tr '\n' ' ' | sed 's/ $//')" \
    "table-scan shows BLOB lengths ($engine)"
  lines=$("$q" table-scan t.qrt --blobs out | tail -n +2)
  check "1,@out/1_Pic.bin length=100000" "$(echo "$lines" | head -1)" "table-scan --blobs names the file ($engine)"
  cmp -s big.bin out/1_Pic.bin && cmp -s small.bin out/2_Pic.bin || { echo "FAIL BLOB files differ ($engine)"; fail=1; }
done
printf 'Id,Pic\n1,@no-such-file\n' | "$q" table-insert t.qrt >/dev/null 2>&1
check 1 $? "table-insert with a missing @FILE"
check 4 "$("$q" table-scan t.qrt | tail -n +2 | wc -l | tr -d ' ')" "a refused insert adds nothing"

# table-delete frees the BLOBs of the records it deletes, as a cursor delete
# does: the same BLOBs stored again take the freed blocks, not new ones.
for engine in qr1xSimple ux0pPdsccau; do
  rm -f d.qrt
  "$q" table-create d.qrt Id:Int32 Pic:Blob --blob-engine $engine >/dev/null
  printf 'Id,Pic\n1,@big.bin\n2,@big.bin\n' | "$q" table-insert d.qrt >/dev/null
  size=$(stat -c %s d.qrt)
  "$q" table-delete d.qrt --all >/dev/null && printf 'Id,Pic\n3,@big.bin\n4,@big.bin\n' | "$q" table-insert d.qrt >/dev/null
  check "$size" "$(stat -c %s d.qrt)" "table-delete frees the BLOBs' blocks ($engine)"
  check "ok" "$("$q" table-verify d.qrt | cut -d' ' -f1)" "the table verifies after the delete ($engine)"
done

# Crash points of a commit that changes BLOBs.
for engine in simple segmented; do
  start() {
    rm -rf "$1" && mkdir "$1" && "$q" blob-stress "$1/b.qrt" --engine $engine --blobs 4 --ops 300 --max-size 50000 --seed 5 >/dev/null
  }
  change() { "$q" blob-stress "$1/b.qrt" --ops 120 --seed 6 --commit-every 1000; }
  start ref && old=$("$q" blob-digest ref/b.qrt) && change ref >/dev/null && new=$("$q" blob-digest ref/b.qrt) ||
    { echo "FAIL the reference run ($engine)"; exit 1; }
  [ "$old" != "$new" ] || { echo "FAIL the change changes nothing ($engine)"; fail=1; }
  # Once every table block is written (the kill leaves the system's cache to
  # reach the disk) the commit is whole and recovery keeps it, as it must for
  # a journal whose removal a power cut undid after the commit returned.
  for case in journal-written:old journal-complete:old tables-written:new tables-synced:new journal-removed:new; do
    point=${case%%:*}
    start db || { echo "FAIL setting up before $point ($engine)"; fail=1; continue; }
    QR_CRASH_AT=$point change db >/dev/null
    check 3 $? "blob-stress ends at $point ($engine)"
    if [ "${case#*:}" = old ]; then want=$old; else want=$new; fi
    check "$want" "$("$q" blob-digest db/b.qrt)" "BLOBs after a crash at $point ($engine)"
    case "$("$q" table-verify db/b.qrt)" in "ok records="*) ;; *) echo "FAIL table-verify after $point ($engine)"; fail=1 ;; esac
  done
done
exit $fail
