#!/usr/bin/env bash
# qrtool payroll-company, and the payroll commands on a company's tables:
# the company named from the company list, its prefix, the tables created
# after the question, the login against the company record, the basic-data
# stop of the buttons without the tag; calculations, vouchers and reports
# read from the tables give what they give from the fixture the tables hold.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fix="$(cd "$(dirname "$0")/../payroll/fixtures" && pwd)/abc-2024.fix"
scratch
# The local database lives in the runtime folder: one of its own, so that
# parallel tests never share it.
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p config/Wrenware d e f
printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
  > config/Wrenware/Companies.ini
cr=$'\\r'
abc=(--company ABC --office Bamako --year 2024)

out=$("$q" payroll-company "${abc[@]}" --data d --button employer --user quorv --password quorv --answer yes 2>err); rc=$?
check "0:prefix=ABCS024
level=4 user=QUORV
opened=4 locked=0 current=1 last=0" "$rc:$out" "payroll-company on an empty folder"
check "confirm: Did you select the right company, office and year?${cr}This warning is expected when the tables of a new company year are being created.${cr}${cr}Les tableaux de ABC SARL pour l'année 2024 n'existent pas${cr}dans le dossier de Payroll software: $tmp/d${cr}${cr}Cliquez sur YES pour les créer ou sur NO pour quitter le logiciel. -> yes
status: Authentication...
login: quorv
status: Opening database tables" "$(cat err)" "payroll-company dialogs"
check "company.RoundNet=5
company.StripeColor=10354687
company.AdminUserName=quorv
company.AdminUserPwd=quorv" "$("$q" payroll-dump d ABCS024 | grep -E '^company\.(RoundNet|StripeColor|AdminUser)')" \
  "a new company's record"

out=$("$q" payroll-company "${abc[@]}" --data d --button browse --user quorv --password quorv 2>err); rc=$?
check "1:message: Selectionnez d'abord le bouton 'Employeur' ou 'Restaurer'${cr}pour enregistrer et valider les données fondamentales de la societé!" \
  "$rc:$(grep '^message' err)" "browse without basic data"

# The users of the company record.
{ grep -v '^company\.\(AdminUser\|SocContrib\)' "$fix"
  printf 'company.SocContrib=3.6\ncompany.BrowseUserName=LECTEUR\ncompany.BrowseUserPwd=l1\n'
  printf 'company.NormalUserName=PAIE\ncompany.NormalUserPwd=p2\ncompany.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n'; } > users.fix
"$q" payroll-create e ABCS024 --fixture users.fix > /dev/null
while IFS='|' read -r user password expected; do
  out=$("$q" payroll-company "${abc[@]}" --data e --user "$user" --password "$password" --user quorv --password quorv 2>err); rc=$?
  check "$expected" "$rc:$(grep -E '^(level|error)' <(cat err; echo "$out") | head -1):$(grep -c '^login' err)" "login $user/$password"
done <<'CASES'
paie|p2|0:level=2 user=PAIE:1
QUORV|quorv|0:level=4 user=QUORV:1
lecteur|l1|0:level=1 user=LECTEUR:1
PAIE|P2|0:error: Password not recognized!:2
nobody|x|0:error: This user ID doesn't exist!:2
|x|1:error: An empty UserID is not recommended!:1
CASES

# Names the list does not hold, and an office whose position makes the
# prefix too long.
for args in "--company XYZ --office Bamako --year 2024" "--company ABC --office Gao --year 2024" \
  "--company ABC --office Bamako --year 2023"; do
  "$q" payroll-company $args --data f > /dev/null 2>&1
  check "1" "$?" "payroll-company $args"
done
printf '[ABC]\nName=ABC SARL\nOffices=O0;O1;O2;O3;O4;O5;O6;O7;O8;O9;O10\nYears=2024\n' > config/Wrenware/Companies.ini
out=$("$q" payroll-company --company ABC --office O10 --year 2024 --data f --button employer 2>&1); rc=$?
check "1:error: Le préfixe des tableaux \"ABCS1024\" n'a pas 7 caractères!" "$rc:$(echo "$out" | grep '^error')" \
  "the eleventh office"
check "" "$(ls -A f)" "a refused prefix makes no file"
printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
  > config/Wrenware/Companies.ini

# The fixture's company in tables: the same results, and nothing stored.
mkdir g
"$q" payroll-create g ABCS024 --fixture "$fix" > /dev/null
"$q" payroll-calc "${abc[@]}" --data g --ref 001 > /dev/null 2>&1
check "2" "$?" "payroll-calc without --month"
check "$("$q" payroll-calc "$fix" --ref 001 --month 3)" "$("$q" payroll-calc "${abc[@]}" --data g --ref 001 --month 3)" \
  "payroll-calc on the tables"
check "17" "$("$q" payroll-calc "${abc[@]}" --data g --ref 001 --month 3 | wc -l)" "payroll-calc lines"
check "$("$q" payroll-voucher "$fix" --month 3)" "$("$q" payroll-voucher "${abc[@]}" --data g --month 3)" \
  "payroll-voucher on the tables"
"$q" payroll-csv "$fix" --month 3 f.csv > /dev/null
"$q" payroll-csv "${abc[@]}" --data g --month 3 t.csv > /dev/null
check "" "$(cmp f.csv t.csv 2>&1)" "payroll-csv on the tables"
"$q" payroll-report "$fix" --type 0 --month 3 --pdf f.pdf > /dev/null
QR_NOW=2024-04-02T10:00:00 "$q" payroll-report "${abc[@]}" --data g --user ADMIN --type 0 --month 3 --pdf t.pdf > /dev/null
check "" "$(cmp f.pdf t.pdf 2>&1)" "payroll-report on the tables"
"$q" payroll-dump g ABCS024 | grep -v '^company\.\(NonStd\|StripeColor\)' > after.fix
"$q" payroll-create h 2> /dev/null; mkdir h && "$q" payroll-create h ABCS024 --fixture "$fix" > /dev/null
check "" "$("$q" payroll-dump h ABCS024 | diff - after.fix)" "the tables keep their records"
exit $fail
