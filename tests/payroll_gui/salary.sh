#!/usr/bin/env bash
# The salary form and its satellites driven as a user drives them, each run
# from the same fresh tables (March open, January and February locked, two
# workers of whom 002 is an expatriate): a month entered and stored, the
# month keys, an account copied to the following months, the gross found
# from a net, the ITS help, a new worker's reference, the overtime window.
# Arguments: the payroll program and qrtool.
set -u
p="$1"
q="$2"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime" QR_NOW=2024-04-02T10:00:00
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
data="$XDG_DATA_HOME/Wrenware/Solvenda"
fixture="$(cd "$(dirname "$0")/../.." && pwd)/tests/payroll/fixtures/abc-2024.fix"
fresh() {  # the company of abc-2024.fix with two workers and nothing computed
  rm -rf "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/runtime"
  mkdir -p "$XDG_CONFIG_HOME/Wrenware" "$XDG_CONFIG_HOME/QuarlDB2" "$data" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
    > "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
  printf '[Aliases]\nSolvenda=%s\n' "$data" > "$XDG_CONFIG_HOME/QuarlDB2/qrServer.init"
  { grep '^\(open\|company\)\.' "$fixture" | grep -v '^company\.\(AdminUser\|CurrentMonth\|LockedUntil\)' | grep -v '^open\.Compute'
    printf 'company.LockedUntil=2\ncompany.CurrentMonth=3\ncompany.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n'
    printf 'worker.001.FamilyName=DIALLO\nworker.001.ForeName=Awa\nworker.001.StartedDate=2018-03-15\n'
    printf 'worker.001.Permanent=1\nworker.001.OwnAccount=4211\n'
    for m in 1 2 3 4 5 6 7 8 9 10 11 12; do printf 'worker.001.SalaryAccount[%s]=6611\n' "$m"; done
    printf 'worker.002.FamilyName=KEITA\nworker.002.ForeName=Moussa\nworker.002.NoSocSec=1\n'
    printf 'worker.002.StartedDate=2023-01-02\nworker.002.Permanent=1\nworker.002.OwnAccount=4212\n'
    for m in 1 2 3 4 5 6 7 8 9 10 11 12; do printf 'worker.002.SalaryAccount[%s]=6611\n' "$m"; done; } > "$tmp/abc.fix"
  "$q" payroll-create "$data" ABCS024 --fixture "$tmp/abc.fix" > /dev/null || { echo "FAIL payroll-create"; exit 1; }
}
browse() {  # NAME: runs the steps on standard input after the login
  { printf 'choose cmbCompany "ABC SARL (ABC)"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\nclick btnBrowse\n'
    printf 'window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\nwindow frmSalaryBrowse\n'
    cat; } > "$tmp/$1.txt"
  # screen="" runs on the VNC screen a clerk sees (no display, no --offscreen).
  out=$(timeout 120 "$p" ${screen---offscreen} --script "$tmp/$1.txt" 2>&1); rc=$?
  if [ "$rc:$(tail -n 1 <<< "$out")" != "0:script: ok" ]; then printf 'FAIL %s\n%s\n' "$1" "$out"; fail=1; fi
}
stored() {  # LINE: the dump holds the line
  "$q" payroll-dump "$data" ABCS024 | grep -qxF "$1" || { printf 'FAIL not stored: %s\n' "$1"; fail=1; }
}

fresh
browse month <<'S'
key F3
window frmEditSalary
expect lblMonth text "Salarié Mars"
type edBaseSalary 100000
expect edAnciennity text "6 000"
expect edBrutSalary text "106 000"
expect edSocSecContribSum text "3 816"
expect edTaxBase text "102 184"
expect edTax text "5 689"
expect edNetSalary text "96 495"
expect edRealCost text "125 504"
expect edLogTax text "1 060"
expect edExactHourFee text "577"
key Ctrl+Return
window frmSalaryBrowse
S
stored 'worker.001.NetSalary=0,0,96495,0,0,0,0,0,0,0,0,0'

fresh
browse wrap <<'S'
choose cmbMonths Decembre
key F3
window frmEditSalary
expect lblMonth text "Salarié Decembre"
key Shift+PgUp
expect lblMonth text "Salarié Janvier"
key Shift+PgDown
expect lblMonth text "Salarié Decembre"
S

fresh
browse account <<'S'
choose cmbMonths Juin
key F3
window frmEditSalary
type edSalaryAccount 6622
dialog confirm "Voulez-vous copier ce nouveau valeur aux mois suivants?" -> yes
key Ctrl+Return
window frmSalaryBrowse
S
stored 'worker.001.SalaryAccount=6611,6611,6611,6611,6611,6622,6622,6622,6622,6622,6622,6622'

fresh
browse calcnet <<'S'
choose cmbMonths Avril
choose GRDSalary 002
key F3
window frmEditSalary
type edBaseSalary 200000
click btnCalcNet
dialog confirm "Le salaire brut, à partir d'un net de 200 000\rest calculé à la somme de 222 857\r..." -> yes
expect edBaseSalary text "222 857"
expect edNetSalary text "200 000"
S

fresh
browse taxhelp <<'S'
key F3
window frmEditSalary
click pnlTaxPercent
window frmTaxHelp
choose cmbStatus "Marié(e)"
choose cmbChildren 3
expect lblResult text "La réduction d'ITS sera de 17,5%"
click btnCopy
window frmEditSalary
expect edTaxCat text "17,5"
S

fresh
browse person <<'S'
key F4
window frmEditPerson
type edRef 001
type edFamilyName SIDIBE
type edForeName Oumar
click btnClose
dialog error "Cette reference est déjà utilisée!"
window frmEditPerson
type edRef 004
click btnClose
window frmEditSalary
key Ctrl+Return
window frmSalaryBrowse
S
stored 'worker.004.FamilyName=SIDIBE'

fresh
browse overtime <<'S'
key F3
window frmEditSalary
click btnOverHours
dialog error "Il faut enregistrer un taux par heure d'abord."
S
# The hours of a week stored and shown again.
fresh
browse hours <<'S'
key F3
window frmEditSalary
type edHoursWeek 38,5
key Tab
key Ctrl+Return
window frmSalaryBrowse
key F3
window frmEditSalary
expect edHoursWeek text "38,5"
S
stored 'worker.001.HoursWeek=38.5'

# Offscreen, then on the VNC screen a clerk sees, where each window and
# question must show whole and on top: the salary form with its buttons; the
# question of a changed worker answered no (the form stays, the entry kept),
# then yes (nothing stored); the form saved and opened a second time.
for screen in --offscreen ""; do
  fresh
  screen=$screen browse "question${screen:-(VNC)}" <<'S'
key F3
window frmEditSalary
type edBaseSalary 100000
click BitBtn3
expect btnYes text "&Oui"
expect btnNo text "&Non"
dialog confirm "Tableau salarié a été modifié\rvoulez-vous abandonner les modifications??" -> no
window frmEditSalary
expect edBaseSalary text "100 000"
click BitBtn3
dialog confirm "Tableau salarié a été modifié\r..." -> yes
window frmSalaryBrowse
key F3
window frmEditSalary
expect edBaseSalary text "0"
type edBaseSalary 100000
click BitBtn2
window frmSalaryBrowse
key F3
window frmEditSalary
expect edBaseSalary text "100 000"
S
  stored 'worker.001.NetSalary=0,0,96495,0,0,0,0,0,0,0,0,0'
done
exit $fail
