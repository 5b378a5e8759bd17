#!/usr/bin/env bash
# qrtool payroll-its / payroll-calc / payroll-gross-from-net / payroll-util
# answer from the payroll library, on the sample company's fixture.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fix="$(dirname "$0")/../payroll/fixtures/abc-2024.fix"

check "scale=1 annual=1200000 brackets=99250 reduced=99250 its=8270" "$("$q" payroll-its --year 2007 100000)" "its scale 1"
check "scale=2 annual=1200000 brackets=99250 reduced=89325 its=5444" "$("$q" payroll-its --year 2010 --red 10 100000)" "its reduced"
check "scale=2 annual=204000 brackets=1450 reduced=1450 its=0" "$("$q" payroll-its --year 2010 17000)" "its never negative"
check "scale=3 annual=2271000 brackets=319709.36 reduced=319709.36 its=22857" "$("$q" payroll-its --year 2024 189428.45)" "its decimals"

check "Seniority=6/0/10
ExactHourFee=577
Anciennity=6000
OverSum=0
BrutSalary=106000
SocSecBase=106000
SocSec=23320
LogTax=1060
SocSecContribSum=3816
TaxBase=102184
Tax=5689
NetSalary=96495
RoundSum=0
AdvanceTot=0
Received=96495
RealCost=125504
Used=1" "$("$q" payroll-calc "$fix" --ref 001 --month 3)" "payroll-calc 001 month 3"
check "NetSalary=278550
RoundSum=3
Tax=41453
SalaryDim1=PRJA
Contrib2Account=6613
OverHours2[1]=0" "$("$q" payroll-calc "$fix" --ref 002 --month 3 --fields NetSalary,RoundSum,Tax,SalaryDim1,Contrib2Account,OverHours2[1] |
  sed 's/^SalaryDim1=.*/SalaryDim1=PRJA/')" "payroll-calc --fields"
check "SalaryDim1=empty
Used=0" "$("$q" payroll-calc "$fix" --ref 003 --month 4 --fields SalaryDim1,Used)" "payroll-calc empty worker"
# A month after the locked ones is computed; bonus sums fill the additions.
check "AddSal=500
AddSalSoc=0
BrutSalary=106000
NetSalary=96995" "$(sed 's/^open.Compute=.*//' "$fix" | cat - <(printf 'worker.001.BaseSalary[4]=100000\nworker.001.Bonuses[1]=7\nbonus.7.BonusType=1\nbonus.7.Sum=500\n') |
  "$q" payroll-calc - --ref 001 --month 4 --bonus-sums --fields AddSal,AddSalSoc,BrutSalary,NetSalary)" "payroll-calc --bonus-sums"
out=$(printf 'worker.001.Bonuses[1]=9\nworker.001.BaseSalary[4]=1\n' | cat "$fix" - | "$q" payroll-calc - --ref 001 --month 4 --bonus-sums --fields AddSal 2>&1)
check "Prime numero 9 n'existe pas!
AddSal=0" "$out" "missing bonus reported once"

check "gross=222857 its=22857 net=200000" "$("$q" payroll-gross-from-net --year 2024 200000)" "gross from net"
check "gross=0 its=0 net=0" "$("$q" payroll-gross-from-net --year 2024 0)" "gross from net 0"
"$q" payroll-gross-from-net --year 2024 200000000000 >/dev/null 2>&1; check 1 $? "gross from net refused"
# Beyond what the search's highest gross leaves: refused, naming that net.
out=$("$q" payroll-gross-from-net --year 2024 75000000000 2>/dev/null)
check "1:" "$?:$out" "a net the search cannot reach is refused"
err=$("$q" payroll-gross-from-net --year 2024 75000000000 2>&1 >/dev/null)
case "$err" in *"au plus 70 250 049 967 francs"*) ;; *) echo "FAIL unreachable net: [$err]"; fail=1 ;; esac
check "gross=99644056920 its=29644056920 net=70000000000" "$("$q" payroll-gross-from-net --year 2024 70000000000)" \
  "a net near the highest"

check "1 234 567" "$("$q" payroll-util amount 1234567)" "amount"
check "*4711" "$("$q" payroll-util account -4711)" "account"
check "" "$("$q" payroll-util account empty)" "empty account"
check "empty" "$("$q" payroll-util parse-account '*')" "parse-account star"
check "-12" "$("$q" payroll-util parse-account '*12')" "parse-account"
check "1094861636" "$("$q" payroll-util parse-dimension abcde --text)" "parse-dimension"
check "ABCD" "$("$q" payroll-util dimension 1094861636 --text)" "dimension text"
check "17.5 La réduction d'ITS sera de 17,5%" "$("$q" payroll-util its-help married 3)" "its-help"
check "25 La réduction d'ITS sera de 25%" "$("$q" payroll-util its-help single 10)" "its-help 10 ou plus"
check "single 4" "$("$q" payroll-util its-help-show 10)" "its-help-show"
check "3" "$("$q" payroll-util bonus-kind 1 1)" "bonus-kind"
check "5/11/23 p=5" "$("$q" payroll-util seniority 2018-03-31 --year 2024 --month 3 --payday 25)" "seniority"
check "0/0/0 p=0" "$("$q" payroll-util seniority none --year 2024 --month 3 --payday 25)" "seniority none"
check "0.2" "$("$q" payroll-util round 1 0.25)" "round to even"
check "83250" "$("$q" payroll-util multiple 250 down 83334)" "multiple down"
check "1234,50" "$("$q" payroll-util clean '1 234,50 f')" "clean"

# Refusals: a message on stderr, exit 1; CR shown as \r.
out=$("$q" payroll-util parse-account 12a 2>&1); rc=$?
check "1:Erreur de conversion de numero!" "$rc:$out" "parse-account refused"
out=$("$q" payroll-util bonus-kind 0 1 2>&1); rc=$?
check "1:Cette combinaison n'est pas valable!" "$rc:$out" "bonus-kind refused"
out=$("$q" payroll-util seniority 2018-03-15 --year 2024 --month 3 --payday 0 2>&1); rc=$?
check "0:La date du payement invalide!
0/0/0 p=0" "$rc:$out" "payment day 0"
out=$(printf 'open.Code=A\nopen.Name=B\nopen.Office=C\nopen.Year=2024\nworker.1.Days[13]=1\n' | "$q" payroll-calc - --ref 1 --month 1 2>&1); rc=$?
check "1:standard input:5: index of worker.1.Days[13] is past the 12 elements of Days" "$rc:$out" "fixture error"
"$q" payroll-calc "$fix" --ref 001 --month 13 >/dev/null 2>&1; check 2 $? "month 13"
"$q" payroll-calc "$fix" --ref 001 --month 3 --fields Nothing >/dev/null 2>&1; check 2 $? "unknown field"
"$q" payroll-its 100000 >/dev/null 2>&1; check 2 $? "its without year"
# The salary voucher, its file and the reports' content.
check "4211;;;;;96495;Salaire DIALLO, Awa
4212;;;;;278550;Salaire KEITA, Moussa
4311;;;;;23320;INPS chargée
4471;;;;;47142;ITS chargée
4472;;;;;1060;Taxe de logement chargée
6611;10;PRJA;;;-316365;Salaires chargés
6612;20;PRJB;;;-50202;Contribution salaire DIALLO, Awa
6613;;;;;-80000;Contribution salaire KEITA, Moussa
debit=446567 credit=446567 difference=0" "$("$q" payroll-voucher "$fix" --month 3)" "payroll-voucher"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
check "Piece de salaire enregistrée avec succès!" "$("$q" payroll-csv "$fix" --month 3 "$tmp/out.csv")" "payroll-csv"
check ";;;;;;;;
Salaire DIALLO, Awa;4211;;;;;;96495
Salaire KEITA, Moussa;4212;;;;;;278550
INPS chargée;4311;;;;;;23320
ITS chargée;4471;;;;;;47142
Taxe de logement chargée;4472;;;;;;1060
Salaires chargés;6611;10;PRJA;;;316365;
Contribution salaire DIALLO, Awa;6612;20;PRJB;;;50202;
Contribution salaire KEITA, Moussa;6613;;;;;80000;" "$(iconv -f CP1252 -t UTF-8 "$tmp/out.csv" | tr -d '\r')" "CSV file"
before=$(md5sum < "$tmp/out.csv")
out=$("$q" payroll-csv "$fix" --month 4 "$tmp/out.csv" 2>&1); rc=$?
check "1:Il faut boucler ce mois d'abord!!" "$rc:$out" "CSV of an open month"
check "$before" "$(md5sum < "$tmp/out.csv")" "CSV file unchanged"

report=$("$q" payroll-report "$fix" --type 0 --month 3 --text)
for line in 'title=Bulletin de Paie - du 25 Mars, 2024\rABC SARL, Bamako' \
    'created=Rapport imprimé le 02/04/2024 à 10:00:00 par ADMIN ' \
    'lblName=001 DIALLO, Awa, Comptable, Categorie: C3' \
    'lblAnciennityData=+  Ancienneté (depuis 15/03/2018)  6 an(s), 0 m. et 10 j.:' \
    'lblTaxDeduct=- 9 505' 'lblSalNet=96 495' 'lblPlaceWritten=Bamako le 25 Mars 2024.' \
    'lblPostLine=Compte Débit: 4211, Compte Crédit: 5711' "lblReceived==  Net reçu aujourd'hui" \
    'lblRoundTo=(arrondi en ajoutant 3 f CFA)'; do
  grep -qxF -- "$line" <<< "$report" || { echo "FAIL payslips lack [$line]"; fail=1; }
done
check 2 "$(grep -c '^\[page\]$' <<< "$report")" "two payslips"
report=$("$q" payroll-report "$fix" --type 0 --month 4 --text)
case "$report" in *"title=Preliminaire* Bulletin"*"valid=*Le mois de Avril n'est pas encore bouclé."*) ;;
  *) echo "FAIL preliminary payslips: $report" | head -5; fail=1 ;; esac
report=$("$q" payroll-report "$fix" --type 1 --month 3 --text)
for line in 'info=Rapport ITS/INPS le mois de Mars 2024  (Monnaie = f CFA)' 'lblNo=P001' 'lblNo=P002' 'lblCol0=Expatrié' \
    'lblSummary=Données de 0 salarié(s) temporaire(s) et 2 salarié(s) permanent(s) imprimés.' \
    'lblCol5Tot=47 142' 'lblSocSecTot=23 320'; do
  grep -qxF -- "$line" <<< "$report" || { echo "FAIL ITS/INPS report lacks [$line]"; fail=1; }
done
out=$("$q" payroll-report "$fix" --type 2 --month 3 --text 2>&1); rc=$?
check "1:Pas encore activé." "$rc:$out" "INPS sheet"
# The table dictionaries and the table-name prefix.
check "fields=97 indices=4 record=4444 blockcode=1" "$("$q" payroll-dict W | head -1)" "payroll-dict W"
check "fields=60 indices=0 record=628 blockcode=0" "$("$q" payroll-dict P | head -1)" "payroll-dict P"
check "fields=12 indices=4 record=88 blockcode=0" "$("$q" payroll-dict R | head -1)" "payroll-dict R"
check "fields=19 indices=2 record=92 blockcode=0" "$("$q" payroll-dict B | head -1)" "payroll-dict B"
check "index idxName FamilyName:text+ForeName:text dup" "$("$q" payroll-dict W | grep '^index idxName')" "payroll-dict W idxName"
check "field Ref ShortString 7
field StartPer Byte 3" "$("$q" payroll-dict B | sed -n 2,3p)" "payroll-dict B fields"
out=$("$q" payroll-dict X 2>/tmp/payroll-dict-$$.err); rc=$?
check "1:fields=0 indices=0 record=0 blockcode=0:Dictionary for table ID: X is empty or invalid, programming error" \
  "$rc:$out:$(cat /tmp/payroll-dict-$$.err)" "payroll-dict unknown ID"
rm -f /tmp/payroll-dict-$$.err
check "KXQS331" "$("$q" payroll-prefix KXQ 3 2031)" "payroll-prefix"
out=$("$q" payroll-prefix KXQ 10 2031 2>/dev/null); rc=$?
check "1:" "$rc:$out" "payroll-prefix too long"
"$q" payroll-prefix KXQ x 2031 >/dev/null 2>&1; check 2 "$?" "payroll-prefix office not a number"
exit $fail
