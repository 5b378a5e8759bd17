#!/usr/bin/env bash
# qrtool payroll-lock, payroll-next-year, payroll-transfer and payroll-import
# --apply on a company's tables: the month lock and its button, next year's
# tables made after the questions, the transfer into them (January from
# December recomputed in next year's state, a second transfer adding only
# what is new), and the legacy import replacing the workers whole or not at
# all.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fix="$(cd "$(dirname "$0")/../payroll/fixtures" && pwd)/abc-2024.fix"
scratch
# The local database lives in the runtime folder: one of its own, so that
# parallel tests never share it.
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p config/Wrenware d s
list() { printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=%s\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
  "$1" > config/Wrenware/Companies.ini; }
list '2024;2025'
cr=$'\\r'
abc=(--company ABC --office Bamako --year 2024 --data d)
company() { grep '^company\.' "$fix" | grep -v '^company\.\(LockedUntil\|AdminUser\)'
  printf 'company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n'; }
field() { "$q" payroll-dump "$1" "$2" | grep "^$3=" ; }

# This year: worker 001 computed from 90,000 in January and 100,000 in
# December, the year locked.
{ company
  printf 'open.Code=ABC\nopen.Year=2024\nopen.Compute=1-12\ncompany.LockedUntil=2\n'
  printf 'worker.001.FamilyName=DIALLO\nworker.001.StartedDate=2018-03-15\nworker.001.Permanent=1,1,1,1,1,1,1,1,1,1,1,1\n'
  printf 'worker.001.BaseSalary[1]=90000\nworker.001.BaseSalary[12]=100000\nworker.001.SalaryAccount[12]=6611\n'
  printf 'worker.003.FamilyName=COULIBALY\nworker.003.LogTax[5]=1060\nworker.003.ExactHourFee[5]=577\n'; } > y2024.fix
"$q" payroll-create d ABCS024 --fixture y2024.fix > /dev/null

# The lock.
out=$("$q" payroll-lock "${abc[@]}" --answer yes 2>err); rc=$?
check "0:LockedUntil=3
button=Boucler definitivement le mois de Avril" "$rc:$out" "payroll-lock on LockedUntil 2"
check "confirm: Cliquer sur YES fermera les données${cr}jusqu'au mois de${cr}MARS!${cr}${cr}Cliquez sur NO si vous ne comprenez pas des ${cr}consequences de cette action. -> yes" \
  "$(cat err)" "payroll-lock question"
out=$("$q" payroll-lock "${abc[@]}" --answer no 2>/dev/null); rc=$?
check "1:LockedUntil=3
button=Boucler definitivement le mois de Avril:company.LockedUntil=3" "$rc:$out:$(field d ABCS024 company.LockedUntil)" \
  "payroll-lock answered no"
for _ in 4 5 6 7 8 9 10 11; do "$q" payroll-lock "${abc[@]}" > /dev/null 2>&1; done
out=$("$q" payroll-lock "${abc[@]}" 2>/dev/null); rc=$?
check "0:LockedUntil=12
button=hidden:company.LockedUntil=12" "$rc:$out:$(field d ABCS024 company.LockedUntil)" "payroll-lock of December"
out=$("$q" payroll-lock "${abc[@]}" 2>err); rc=$?
check "1:LockedUntil=12
button=hidden:" "$rc:$out:$(cat err)" "payroll-lock with December locked asks nothing"

# Next year's tables.
out=$("$q" payroll-transfer "${abc[@]}" 2>err); rc=$?
check "1::error: Some year 2025 tables don't seem to be created.${cr}${cr}Please click the button 'Creation des fichiers de l'année prochaine' before trying again." \
  "$rc:$out:$(grep -v '^gauge' err)" "payroll-transfer before next year's tables"
check "" "$(ls d | grep ABCS025)" "a failed transfer makes no table"
out=$("$q" payroll-next-year "${abc[@]}" --user quorv --password quorv --answer yes 2>err); rc=$?
check "0:next=ABCS025 opened=4" "$rc:$out" "payroll-next-year"
for line in "confirm: This application will now check whether${cr}Bamako's Salary tables for the year 2025${cr}exist or not.${cr}${cr}If the tables do not already exist, you will be${cr}prompted if you want to create them.${cr}${cr}OK to proceed? -> yes" \
  "info: Bamako's 2025 Salary tables are now ready${cr}to be updated with Salary data from 2024.${cr}${cr}Please select desired action."; do
  grep -qxF "$line" err || { echo "FAIL payroll-next-year lacks [$line] in [$(cat err)]"; fail=1; }
done
out=$("$q" payroll-next-year --company ABC --office Bamako --year 2025 --data d --user quorv --password quorv 2>err); rc=$?
check "1::error: The year list has no year after 2025." "$rc:$out:$(grep '^error' err)" "payroll-next-year of the last year"
check "ABCS024 ABCS025" "$(ls d | grep -o '^ABCS02.' | sort -u | tr '\n' ' ' | sed 's/ $//')" "no table after the last year"

# The transfer.
out=$("$q" payroll-transfer "${abc[@]}" 2>err); rc=$?
check "0:P=1 W=2 R=0" "$rc:$out" "payroll-transfer"
check "info: All SELECTED data has now been copied from${cr}year 2024 to 2025.${cr}${cr}January salaries next year have been copied from${cr}december this year to have a point of departure." \
  "$(grep '^info' err)" "payroll-transfer information"
"$q" payroll-dump d ABCS025 > y2025.dump
for expected in worker.001.BaseSalary=100000,0,0,0,0,0,0,0,0,0,0,0 worker.001.Anciennity=6000,0,0,0,0,0,0,0,0,0,0,0 \
  worker.001.BrutSalary=106000,0,0,0,0,0,0,0,0,0,0,0 worker.001.Tax=5689,0,0,0,0,0,0,0,0,0,0,0 \
  worker.001.NetSalary=96495,0,0,0,0,0,0,0,0,0,0,0 worker.001.RealCost=125504,0,0,0,0,0,0,0,0,0,0,0 \
  worker.001.BrutSalaryLastYear=94500,0,0,0,0,0,0,0,0,0,0,106000 worker.001.SalaryAccount=6611,0,0,0,0,0,0,0,0,0,0,0 \
  worker.003.LogTax=0,0,0,0,0,0,0,0,0,0,0,0 worker.003.ExactHourFee=0,0,0,0,0,0,0,0,0,0,0,0 \
  company.LockedUntil=0 company.CashAccount=5711; do
  grep -qxF "$expected" y2025.dump || { echo "FAIL 2025 lacks [$expected]"; fail=1; }
done

# A second transfer after next year locked February.
list '2024;2025'
for _ in 1 2; do "$q" payroll-lock --company ABC --office Bamako --year 2025 --data d > /dev/null 2>&1; done
out=$("$q" payroll-transfer "${abc[@]}" --answer yes 2>err); rc=$?
check "0:P=0 W=0 R=0:company.LockedUntil=2" "$rc:$out:$(field d ABCS025 company.LockedUntil)" "a second transfer"
grep -qxF "confirm: The Tableau societé table contains ALREADY some records!${cr}Do you still want to overwrite this with data from last year?${cr}NOTE:  Existing records will not be overwritten. -> yes" err ||
  { echo "FAIL the second transfer's question: [$(cat err)]"; fail=1; }

# The legacy import: a file whose third record is cut leaves the table, a
# header-only file empties it, two workers 007 carry one.
python3 - <<'PY'
def rec(ref, fam=b''):
    r = bytearray(2520)
    r[4] = len(ref); r[5:5 + len(ref)] = ref
    r[10] = len(fam); r[11:11 + len(fam)] = fam
    return bytes(r)
header = bytes(2520)
open('header.da9', 'wb').write(header)
open('cut.da9', 'wb').write(header + rec(b'010') + rec(b'011') + rec(b'012')[:1000])
open('twice.da9', 'wb').write(header + rec(b'007') + rec(b'007') + rec(b'008', b'S{rensen'))
PY
"$q" payroll-dump d ABCS024 > before.fix
out=$("$q" payroll-import cut.da9 --apply "${abc[@]}" 2>err); rc=$?
check "1::qrtool: payroll-import: cut.da9: the file's 8560 bytes are not a whole number of 2520-byte records: the last one is cut short" \
  "$rc:$out:$(cat err)" "payroll-import --apply of a cut file"
check "" "$("$q" payroll-dump d ABCS024 | diff - before.fix)" "a cut file leaves the table"
out=$("$q" payroll-import header.da9 --apply "${abc[@]}" 2>err); rc=$?
check "0:imported=0:0" "$rc:$out:$("$q" payroll-dump d ABCS024 | grep -c '^worker')" "payroll-import --apply of a header"
out=$("$q" payroll-import twice.da9 --apply "${abc[@]}" 2>err); rc=$?
check "0:imported=3:worker.008.FamilyName=Sørensen" "$rc:$out:$(field d ABCS024 worker.008.FamilyName)" \
  "payroll-import --apply"
out=$("$q" payroll-transfer "${abc[@]}" --answer yes 2>err); rc=$?
check "0:P=0 W=2 R=0:1" "$rc:$out:$("$q" payroll-dump d ABCS025 | grep -c '^worker\.007\.Ref=')" "two workers 007"
grep '^info' err | grep -qF "Salarié(s) non transféré(s): 007 " ||
  { echo "FAIL the workers not carried: [$(grep '^info' err)]"; fail=1; }

# 2016 to 2017: next year's scale and overtime multipliers.
list '2016;2017'
{ company
  printf 'open.Code=ABC\nopen.Year=2016\nopen.Compute=1-12\ncompany.LockedUntil=12\n'
  printf 'worker.001.StartedDate=2015-06-01\nworker.001.Permanent=1,1,1,1,1,1,1,1,1,1,1,1\nworker.001.BaseSalary[12]=100000\n'
  printf 'worker.002.Permanent=1,1,1,1,1,1,1,1,1,1,1,1\nworker.002.BaseSalary[12]=173330\nworker.002.HourlyFee[12]=1000\n'
  printf 'worker.002.OverHours[12][3]=4\nworker.002.OverHours[12][4]=3\n'; } > y2016.fix
"$q" payroll-create s ABCS016 --fixture y2016.fix > /dev/null
y16=(--company ABC --office Bamako --year 2016 --data s)
"$q" payroll-next-year "${y16[@]}" --user quorv --password quorv > /dev/null 2>&1
out=$("$q" payroll-transfer "${y16[@]}" 2>/dev/null); rc=$?
check "0:P=1 W=2 R=0" "$rc:$out" "payroll-transfer 2016"
"$q" payroll-dump s ABCS017 > y2017.dump
for expected in "worker.001.Tax=4876," "worker.001.NetSalary=91525," "worker.002.OverSum=12000," \
  "worker.002.BrutSalary=185330," "worker.002.Tax=20277," "worker.002.NetSalary=158385,"; do
  grep -q "^$expected" y2017.dump || { echo "FAIL 2017 lacks [$expected]"; fail=1; }
done
exit $fail
