#!/usr/bin/env bash
# qrtool payroll-backup, payroll-restore and db-copy: a company's tables
# archived and restored through the local database (the other company's
# archive untouched, No and a damaged entry changing nothing), and the
# backup controller between two folders, locally and through a loopback
# server.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fix="$(cd "$(dirname "$0")/../payroll/fixtures" && pwd)/abc-2024.fix"
scratch
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data"
mkdir -p config/Wrenware run d bk
printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
  > config/Wrenware/Companies.ini
cr=$'\\r'
abc=(--company ABC --office Bamako --year 2024 --data d)
prompt='folder: Lecteur et repertoire à utiliser (normalement A:\)'
home_bk="$tmp/data/Wrenware/Sauvegardes/"  # a company's folder when its BackupPath is blank
"$q" payroll-create d ABCS024 --fixture "$fix" >/dev/null
grep -v '^worker\.003' "$fix" | sed 's/company.RoundNet=5/company.RoundNet=10/' > other.fix
printf 'other company' > "bk/ABCS025!.ZIP"
before=$("$q" payroll-dump d ABCS024)

out=$("$q" payroll-backup "${abc[@]}" --folder bk --comment "Copié par l'utilisateur ADMIN le 02/04/2024 10:00:00" 2>err); rc=$?
check "0:written=4 verified=1" "$rc:$out" "payroll-backup"
check "$prompt [$home_bk] -> bk/
info: Backup operation successfully completed!" "$(cat err)" "payroll-backup dialogs"
check "ABCS024W.QR1 ABCS024P.QR1 ABCS024R.QR1 ABCS024B.QR1" "$(unzip -Z1 'bk/ABCS024!.ZIP' | tr '\n' ' ' | sed 's/ $//')" \
  "the archive's entries"
check "" "$(find run -name 'ABCS024*')" "the staging folder is emptied"
check "$before" "$("$q" payroll-dump d ABCS024)" "a backup changes no record"

# Another company's tables in place of these, then the restore.
mkdir d2 && "$q" payroll-create d2 ABCS024 --fixture other.fix >/dev/null && cp d2/ABCS024*.qr1 d/
out=$("$q" payroll-restore "${abc[@]}" --folder bk --answer yes 2>err); rc=$?
check "0:extracted=4 restored=4" "$rc:$out" "payroll-restore"
check "$prompt [$home_bk] -> bk/
confirm: Ce backup trouvé:${cr}${cr}Copié par l'utilisateur ADMIN le 02/04/2024 10:00:00${cr}${cr}Voulez-vous remplacer les donnés courant avec ce backup? -> yes
info: Backup operation successfully completed!" "$(cat err)" "payroll-restore dialogs"
check "$before" "$("$q" payroll-dump d ABCS024)" "the restored records"
check "ABCS024B.qr1 ABCS024P.qr1 ABCS024R.qr1 ABCS024W.qr1" "$(cd d && ls ABCS024* | tr '\n' ' ' | sed 's/ $//')" \
  "no work table is left"

# No to the question, then an archive whose R entry is no table: nothing changes.
mkdir snap && cp d/ABCS024*.qr1 snap/
out=$("$q" payroll-restore "${abc[@]}" --folder bk --answer no 2>err); rc=$?
check "1:extracted=0 restored=0" "$rc:$out" "payroll-restore answered No"
check "warning: User abort, no data restored." "$(grep '^warning' err)" "the refusal's warning"
mkdir stage bad && cp snap/ABCS024W.qr1 snap/ABCS024P.qr1 snap/ABCS024B.qr1 stage/ && printf 'no table' > stage/ABCS024R.qr1
"$q" zip-backup bad 'ABCS024!.ZIP' c stage ABCS024W ABCS024P ABCS024R ABCS024B >/dev/null 2>&1
"$q" payroll-restore "${abc[@]}" --folder bad --answer yes >/dev/null 2>err; rc=$?
check "1" "$rc" "a restore from a damaged table entry"
for f in snap/*.qr1; do cmp -s "$f" "d/${f#snap/}" || check "same" "changed" "$f after the refused restores"; done
check "ABCS024B.qr1 ABCS024P.qr1 ABCS024R.qr1 ABCS024W.qr1" "$(cd d && ls ABCS024* | tr '\n' ' ' | sed 's/ $//')" \
  "no work table after the failure"

# An empty BackupPath and no --folder: the archive goes to the user's own
# backup folder, made on first use.
out=$("$q" payroll-backup "${abc[@]}" 2>err); rc=$?
check "0:written=4 verified=1:$prompt [$home_bk] -> $home_bk
info: Backup operation successfully completed!" "$rc:$out:$(cat err)" "an empty BackupPath backs up to the user's folder"
check "yes" "$([ -f "$home_bk/ABCS024!.ZIP" ] && echo yes)" "the archive in the user's folder"
check "other company" "$(cat 'bk/ABCS025!.ZIP')" "the other company's archive"

# db-copy: the backup copy has no index and carries the definition; the
# restore brings the indices back (a restructure task, over the wire with
# --remote); through the loopback server the same.
for via in "" "--remote"; do
  rm -rf s d3 && mkdir s d3
  out=$("$q" db-copy d s --prefix ABCS024 $via 2>&1); rc=$?
  check "0:ABCS024B records=0 autoinc=0
ABCS024P records=1 autoinc=0
ABCS024R records=0 autoinc=0
ABCS024W records=3 autoinc=0
tables=4" "$rc:$out" "db-copy $via"
  dict=$(printf 'engine set TableExtension qr1\nengine start\nsession S\nS open DB Path %s\nDB dict ABCS024W\nDB cursor C ABCS024W ro\nC stream-list\n' "$tmp/s" | "$q" srv -)
  check "ok fields=97 indices=0|qrBackupOrgDict DICT" "$(grep -o 'ok fields=.*' <<<"$dict")|$(grep '^  [a-zA-Z]' <<<"$dict" | grep -v field | tr -d ' ' | tr '\n' ' ' | sed 's/ $//')" \
    "the copied worker table $via"
  out=$("$q" db-copy d3 s --restore --prefix ABCS024 $via 2>&1); rc=$?
  check "0:tables=4" "$rc:$(tail -1 <<<"$out")" "db-copy --restore after $via"
  check "$before" "$("$q" payroll-dump d3 ABCS024)" "the restored copy's records $via"
  dict=$(printf 'engine set TableExtension qr1\nengine start\nsession S\nS open DB Path %s\nDB dict ABCS024W\n' "$tmp/d3" | "$q" srv -)
  check "idxNo:Ref idxName:FamilyName+ForeName idxBornDate:BirthDate+FamilyName+ForeName idxStartedDate:StartedDate+FamilyName+ForeName" \
    "$(grep -o 'index idx[^ ]*' <<<"$dict" | sed 's/index //' | tr '\n' ' ' | sed 's/ $//')" "the rebuilt indices $via"
done
exit $fail
