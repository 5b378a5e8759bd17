#!/usr/bin/env bash
# qrtool payroll-create / payroll-dump / payroll-import: a company's tables
# made from the sample fixture, dumped and made again from the dump; a
# legacy employee file turned into the rows an import appends.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fix="$(cd "$(dirname "$0")/../payroll/fixtures" && pwd)/abc-2024.fix"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/d" "$tmp/e"

check "W=3 P=1 R=0 B=0" "$("$q" payroll-create "$tmp/d" KXQS024 --fixture "$fix")" "payroll-create"
check "KXQS024B.qr1 KXQS024P.qr1 KXQS024R.qr1 KXQS024W.qr1" "$(cd "$tmp/d" && echo *.qr1)" "payroll-create files"
check 0 "$(grep -c DIALLO "$tmp/d/KXQS024W.qr1")" "no plain text in the worker table"
"$q" payroll-dump "$tmp/d" KXQS024 > "$tmp/dump.fix"; check 0 $? "payroll-dump exit status"
for line in "worker.001.FamilyName=DIALLO" "worker.001.NetSalary=0,0,96495,0,0,0,0,0,0,0,0,0" \
  "worker.002.SalaryDim0=empty,empty,10,empty,empty,empty,empty,empty,empty,empty,empty,empty" \
  "company.SocContrib=3.6" "company.OverHour2=1.35" "worker.001.StartedDate=2018-03-15" "worker.003.Ref=003"; do
  grep -qxF "$line" "$tmp/dump.fix" || { echo "FAIL payroll-dump lacks [$line]"; fail=1; }
done
check "0 company." "$(grep -c '^open\.' "$tmp/dump.fix") $(head -1 "$tmp/dump.fix" | cut -c1-8)" \
  "payroll-dump starts with the company, no open. keys"
check "worker.001 worker.002 worker.003" "$(sed -n 's/^\(worker\.[^.]*\)\..*/\1/p' "$tmp/dump.fix" | uniq | tr '\n' ' ' | sed 's/ $//')" \
  "workers in reference order"
# A dump made into a second folder dumps identically.
check "W=3 P=1 R=0 B=0" "$("$q" payroll-create "$tmp/e" KXQS024 --fixture "$tmp/dump.fix")" "payroll-create from a dump"
check "" "$("$q" payroll-dump "$tmp/e" KXQS024 | diff - "$tmp/dump.fix")" "dump of a dump"
# Bonuses come after the workers, in number order.
printf 'bonus.12.Name=Panier\nbonus.12.Sum=2500.5\nbonus.3.BonusType=2\nworker.a.Notes=\n' > "$tmp/b.fix"
mkdir "$tmp/f"
check "W=1 P=1 R=2 B=0" "$("$q" payroll-create "$tmp/f" ABCS124 --fixture "$tmp/b.fix")" "payroll-create bonuses"
check "worker.a.Ref=a
worker.a.Notes=
bonus.3.No=3
bonus.3.BonusType=2
bonus.12.No=12
bonus.12.Name=Panier
bonus.12.Sum=2500.5" "$("$q" payroll-dump "$tmp/f" ABCS124)" "payroll-dump bonuses"

# Refusals: an existing table, a prefix of another length, a bad fixture.
out=$("$q" payroll-create "$tmp/d" KXQS024 2>&1); rc=$?
check 1 "$rc" "payroll-create over existing tables"
case "$out" in *"KXQS024W.qr1: exists already"*) ;; *) echo "FAIL payroll-create refusal: [$out]"; fail=1 ;; esac
"$q" payroll-create "$tmp/d" KXQS02 >/dev/null 2>&1; check 2 $? "payroll-create short prefix"
mkdir "$tmp/g"
out=$(printf 'worker.1.Days[13]=1\n' | "$q" payroll-create "$tmp/g" KXQS024 --fixture - 2>&1); rc=$?
check "1:standard input:1: index of worker.1.Days[13] is past the 12 elements of Days" "$rc:$out" "payroll-create bad fixture"
check "" "$(ls "$tmp/g")" "a bad fixture makes no file"
out=$("$q" payroll-dump "$tmp/g" KXQS024 2>&1); rc=$?
check 1 "$rc" "payroll-dump without tables"

# A legacy file: a header record, then an employee whose family name is
# stored as S{rensen and whose birth date is the year 1956 alone.
rec() {  # rec FAMILY BIRTH: one 2520-byte employee record
  python3 - "$@" <<'PY'
import sys, struct
r = bytearray(2520)
def text(off, s):
    b = s.encode('latin-1'); r[off] = len(b); r[off + 1:off + 1 + len(b)] = b
text(4, '001'); text(10, sys.argv[1]); text(36, 'Awa, "A"'); text(240, '150318'); text(247, sys.argv[2])
struct.pack_into('<i', r, 320, 4211)
struct.pack_into('<h', r, 434, 40)
r[488:494] = bytes([0x91, 0, 0, 0, 0x50, 0x43])
sys.stdout.buffer.write(bytes(r))
PY
}
{ head -c 2520 /dev/zero; rec 'S{rensen' 1956; rec 'N]RGAARD' 32.99; } > "$tmp/emp.da9"
out=$("$q" payroll-import "$tmp/emp.da9" --year 2024 --soccontrib 3.6 2>"$tmp/err"); rc=$?
check 0 "$rc" "payroll-import exit status"
check "Ref,FamilyName,ForeName,A1,City,BornWhere,Father,Mother,Nationality,WorkType,FormerWork,StartedDate,BirthDate,Category,OwnAccount,SalaryAccount,ContribAccount,ErrorSomewhere,HoursWeek,Permanent,ContractSalary,TotWorkedFor,TotReceived,Days,Hours,RoundSum,HourlyFee,DailyFee,TaxCat,SocSecContribPerC" \
  "$(echo "$out" | head -1)" "payroll-import header"
z12="0 0 0 0 0 0 0 0 0 0 0 0"
check "001,Sørensen,\"Awa, \"\"A\"\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",2018-03-15,1956-01-01,\"\",4211,$z12,$z12,0,40,$z12,100000,0,0,$z12,$z12,$z12,$z12,$z12,$z12,3.6 3.6 3.6 3.6 3.6 3.6 3.6 3.6 3.6 3.6 3.6 3.6" \
  "$(echo "$out" | sed -n 2p)" "payroll-import row"
check "001,NÅRGAARD" "$(echo "$out" | sed -n 3p | cut -d, -f1-2)" "payroll-import second row"
check "NULL" "$(echo "$out" | sed -n 3p | cut -d, -f14)" "payroll-import bad date is null"
check "Ref: 001 = 32.99" "$(cat "$tmp/err")" "payroll-import date message"
head -c -1 "$tmp/emp.da9" > "$tmp/cut.da9"
out=$("$q" payroll-import "$tmp/cut.da9" --year 2024 --soccontrib 3.6 2>"$tmp/err"); rc=$?
check "1:" "$rc:$out" "payroll-import of a cut file"
case "$(cat "$tmp/err")" in *"not a whole number of 2520-byte records"*) ;; *) echo "FAIL cut file message: [$(cat "$tmp/err")]"; fail=1 ;; esac
head -c 100 /dev/zero > "$tmp/short.da9"
out=$("$q" payroll-import "$tmp/short.da9" --year 2024 --soccontrib 3.6 2>/dev/null); rc=$?
check "1:" "$rc:$out" "payroll-import of a file shorter than a header"
exit $fail
