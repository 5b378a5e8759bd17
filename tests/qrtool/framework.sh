#!/usr/bin/env bash
# qrtool zip-backup / zip-verify / zip-restore / fw-util: the backup archive
# read back by unzip, its dialogs word for word, the progress texts and the
# settings file.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
mkdir STAGE BK OUT
for t in W P R B; do head -c $((3000 + RANDOM)) /dev/urandom > "STAGE/KXQS024$t.qr1"; done
comment="Copié par l'utilisateur ADMIN le 02/04/2024 10:00:00"
tables="KXQS024W KXQS024P KXQS024R KXQS024B"

out=$("$q" zip-backup BK 'KXQS024!.ZIP' "$comment" STAGE $tables 2>err); rc=$?
check "0 written=4 verified=1" "$rc $out" "backup"
check "info: Backup operation successfully completed!" "$(cat err)" "backup dialog"
check "KXQS024W.QR1 KXQS024P.QR1 KXQS024R.QR1 KXQS024B.QR1" \
  "$(unzip -Z1 'BK/KXQS024!.ZIP' | tr '\n' ' ' | sed 's/ $//')" "unzip lists the entries"
check "$comment" "$(unzip -z 'BK/KXQS024!.ZIP' | tail -n 1 | iconv -f CP1252 -t UTF-8)" "comment in code page 1252"
before=$(md5sum < 'BK/KXQS024!.ZIP')

out=$("$q" zip-backup BK 'KXQS024!.ZIP' "$comment" STAGE $tables --answer no 2>err); rc=$?
check "1 written=0 verified=0" "$rc $out" "backup refused"
check "confirm: This diskette contains already\\rune copie de cette base de données!\\r\\r$comment\\r\\rDo you want to overwrite this file? -> no
warning: User abort, no data copied.
info: Backup operation failed on verification!" "$(cat err)" "overwrite question"
check "$before" "$(md5sum < 'BK/KXQS024!.ZIP')" "archive unchanged"

"$q" zip-backup BK P.ZIP c STAGE KXQS024W KXQS024P --password PASS >/dev/null 2>&1
unzip -tq -P PASS BK/P.ZIP >/dev/null 2>&1; check 0 $? "unzip -t with the password"
unzip -tq -P WRONG BK/P.ZIP >/dev/null 2>&1 && { echo "FAIL unzip accepted a wrong password"; fail=1; }

out=$("$q" zip-verify 'BK/KXQS024!.ZIP' KXQS024W KXQS024X 2>err); rc=$?
check "1 verified=0" "$rc $out" "verify a missing entry"
check "message: KXQS024X.QR1 not found in ZIP archive" "$(cat err)" "verify names the entry"
check "verified=1" "$("$q" zip-verify BK/P.ZIP KXQS024W --password PASS 2>/dev/null)" "verify with the password"
out=$("$q" zip-verify BK/P.ZIP KXQS024W KXQS024P 2>err); rc=$?
check "1 verified=0" "$rc $out" "verify with the program's password"
check "error: The password of the archive P.ZIP is wrong." "$(cat err)" "a wrong password is told as such"
mkdir -p WRONG
out=$("$q" zip-restore BK P.ZIP WRONG KXQS024W KXQS024P --answer yes 2>err); rc=$?
check "1 extracted=0" "$rc $out" "restore with a wrong password"
check "error: The password of the archive P.ZIP is wrong." "$(cat err)" "one line for a wrong password"
check "" "$(ls WRONG)" "a wrong password restores nothing"

out=$("$q" zip-restore BK 'KXQS024!.ZIP' OUT KXQS024W KXQS024B 2>err); rc=$?
check "0 extracted=2" "$rc $out" "restore"
cmp -s STAGE/KXQS024W.qr1 OUT/KXQS024W.qr1; check 0 $? "restored bytes, under the table's own name"
check "KXQS024B.qr1 KXQS024W.qr1" "$(ls OUT | tr '\n' ' ' | sed 's/ $//')" "only the listed entries"
"$q" zip-backup BK 'a/b.ZIP' c STAGE ../x >/dev/null 2>&1; check 2 $? "a table name that is a path"

check "form=93 bevel=53 bar1=50 bar2=0 second=0" "$("$q" fw-util gauge 0 0 10 5)" "gauge one bar"
check "form=137 bevel=93 bar1=50 bar2=50 second=1" "$("$q" fw-util gauge 100 50 10 5)" "gauge two bars"
check "Processing record 1 500 of 3 000
Speed: 750 records/second" "$("$q" fw-util progress 1500 3000 2000)" "progress"
check "Processing record 0 of 10" "$("$q" fw-util progress 0 10 0)" "progress before any time"
check 'Do you really want to abort the\rBackup operation?' "$("$q" fw-util abort Backup)" "abort question"
check "left=599 top=10" "$("$q" fw-util screen 800 600 700 10 200 100)" "screen"
XDG_CONFIG_HOME="$tmp/cfg" "$q" fw-util setting Payroll LastYear 2024
check "2024" "$(XDG_CONFIG_HOME="$tmp/cfg" "$q" fw-util setting Payroll LastYear)" "setting"
check "" "$(XDG_CONFIG_HOME="$tmp/cfg" "$q" fw-util setting Payroll Never)" "setting never written"
exit $fail
