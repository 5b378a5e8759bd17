#!/usr/bin/env bash
# qrtool's table-file commands: the header fields of new files, pass phrase
# changes, and the journalled commit across a real process crash at every
# named point, followed by recovery.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

fields() { "$q" file-dump "$@" | grep -E '^(signature|block_size_code|encryption_section_size|usable_size|block_count|section_top)='; }

# A 16 KB file and an encrypted 8 KB one: usable size and section top follow
# the block size and the encryption overhead.
"$q" file-create plain.qrt --size-code 2 >/dev/null || { echo "FAIL file-create plain.qrt"; fail=1; }
check "$(printf 'signature=QR!2\nblock_size_code=2\nencryption_section_size=0\nusable_size=16380\nblock_count=1\nsection_top=16379')" \
  "$(fields plain.qrt)" "file-dump of a 16 KB file"
check 16384 "$(stat -c %s plain.qrt)" "a new file is its header block"
"$q" file-create secret.qrt --size-code 1 --password one >/dev/null || { echo "FAIL file-create secret.qrt"; fail=1; }
check "$(printf 'signature=QR!2\nblock_size_code=1\nencryption_section_size=48\nusable_size=8172\nblock_count=1\nsection_top=8123')" \
  "$(fields secret.qrt --password one)" "file-dump of an encrypted 8 KB file"
case "$("$q" file-dump plain.qrt --block 0 | head -n 1)" in
  "000000: 51 52 21 32 "*) ;;
  *) echo "FAIL file-dump --block 0 does not start with the signature"; fail=1 ;;
esac

"$q" file-create plain.qrt >/dev/null 2>&1
check 1 $? "file-create refuses an existing file"
"$q" file-create x.qrt --size-code 5 >/dev/null 2>&1
check 2 $? "file-create refuses size code 5"
"$q" file-dump plain.qrt --block 1 >/dev/null 2>&1
check 1 $? "file-dump of a block the file does not have"

# A new pass phrase opens the file; the old one no longer does.
"$q" file-passwd secret.qrt --old one --new two >/dev/null || { echo "FAIL file-passwd"; fail=1; }
"$q" file-dump secret.qrt --password two >/dev/null || { echo "FAIL the new pass phrase does not open the file"; fail=1; }
err=$("$q" file-dump secret.qrt --password one 2>&1 >/dev/null)
case "$err" in *"Invalid password"*) ;; *) echo "FAIL the old pass phrase still opens the file: [$err]"; fail=1 ;; esac
"$q" file-passwd plain.qrt --old a --new b >/dev/null 2>&1
check 1 $? "file-passwd of an unencrypted file"

# The commit killed at each point: recovery gives all old or all new files,
# as the point says, and leaves no journal.
commit() { "$q" file-commit-test "$1" --blocks 6 --files 3 --seed 7 >/dev/null; }
mkdir ref
commit ref && commit ref && new=$("$q" file-digest ref)
# Once every table block is written (the kill leaves the system's cache to
# reach the disk) the commit is whole and recovery keeps it, as it must for
# a journal whose removal a power cut undid after the commit returned.
for case in journal-written:old journal-complete:old tables-written:new tables-synced:new journal-removed:new; do
  point=${case%%:*}
  rm -rf db && mkdir db
  commit db
  old=$("$q" file-digest db)
  QR_CRASH_AT=$point commit db
  check 3 $? "file-commit-test ends at $point"
  out=$("$q" recover db) || { echo "FAIL recover after $point: $out"; fail=1; }
  case "$out" in *"journals="[01]) ;; *) echo "FAIL recover after $point: [$out]"; fail=1 ;; esac
  now=$("$q" file-digest db)
  [ "$old" != "$new" ] || { echo "FAIL the commit changes nothing"; fail=1; }
  if [ "${case#*:}" = old ]; then check "$old" "$now" "files after a crash at $point"; else check "$new" "$now" "files after a crash at $point"; fi
  [ -z "$(ls db | grep 'n\$2$')" ] || { echo "FAIL a journal is left after $point"; fail=1; }
done

# A complete journal that cannot be replayed is kept and fails; a foreign
# file with the journal extension is kept and reported.
rm -rf db && mkdir db
commit db
QR_CRASH_AT=tables-written commit db
rm db/t1.qrt
"$q" recover db >/dev/null 2>"$tmp/err"
check 1 $? "recover with a journal naming a missing file"
case "$(cat "$tmp/err")" in *'2.n$2'*"could not be replayed"*) ;; *) echo "FAIL recover error: [$(cat "$tmp/err")]"; fail=1 ;; esac
[ -f 'db/2.n$2' ] || { echo "FAIL the unreplayable journal was deleted"; fail=1; }
rm -rf db && mkdir db
printf 'not a journal at all' > 'db/9.n$2'
check '9.n$2: kept: "'"$tmp"'/db/9.n$2" is not a QuarlDB formatted file, or its file header is corrupt
journals=1' "$("$q" recover db)" "recover keeps a foreign file"
exit $fail
