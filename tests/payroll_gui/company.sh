#!/usr/bin/env bash
# The company form driven as a user drives it: a new company's defaults and
# the refused save without posting accounts, December locked for good from a
# company locked until November, and a save after the tables' rebuild.  Arguments: the payroll program and
# qrtool.
set -u
p="$1"
q="$2"
. "$(dirname "$0")/lib.sh"
trap 'rm -rf "$tmp"' EXIT
export QR_NOW=2024-04-02T10:00:00
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
fixture="$(cd "$(dirname "$0")/../.." && pwd)/tests/payroll/fixtures/abc-2024.fix"
fresh() {  # NAME [FIXTURE-LINES]: the company list, and the company's tables when lines are given
  fresh_xdg "$1"
  data="$XDG_DATA_HOME/Wrenware/Solvenda"
  mkdir -p "$XDG_CONFIG_HOME/Wrenware" "$XDG_CONFIG_HOME/QuarlDB2" "$data"
  printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
    > "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
  printf '[Aliases]\nSolvenda=%s\n' "$data" > "$XDG_CONFIG_HOME/QuarlDB2/qrServer.init"
  if [ $# -gt 1 ]; then
    { grep -v '^company\.\(AdminUser\|LockedUntil\)' "$fixture"; printf '%s\n' "$2"; } > "$tmp/$1.fix"
    "$q" payroll-create "$data" ABCS024 --fixture "$tmp/$1.fix" > /dev/null || { echo "FAIL payroll-create $1"; exit 1; }
  fi
}
run() {  # NAME: the steps on standard input after the company is chosen
  { printf 'choose cmbCompany "ABC SARL (ABC)"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\n'; cat; } > "$tmp/$1.txt"
  run_script "$1" "$tmp/$1.txt"
}
# The script offscreen, then on the VNC screen a clerk sees (no display,
# no --offscreen), where each window and question must show whole and on top;
# the company's tables are put back between the two.
run_script() {  # NAME FILE
  cp -a "$data" "$tmp/$1.before"
  for screen in --offscreen ""; do
    rm -rf "$data" && cp -a "$tmp/$1.before" "$data"
    out=$(timeout 120 "$p" $screen --script "$2" 2>&1); rc=$?
    if [ "$rc:$(tail -n 1 <<< "$out")" != "0:script: ok" ]; then printf 'FAIL %s %s\n%s\n' "$1" "${screen:-(VNC)}" "$out"; fail=1; fi
  done
  rm -rf "$tmp/$1.before"
}
login='window frmWrenLogin
type edUsername quorv
type edPassword quorv
click btnLogin'

fresh new
run new <<S
click btnUser
dialog confirm "Did you select the right company, office and year?..." -> yes
$login
window frmEditCompany
choose pcPages "Securité sociale"
expect f1 text "2"
expect f2 text "8"
expect f3 text "7"
expect f4 text "2"
expect f5 text "1"
expect f6 text "2"
expect lblSocSecTot text "22,00"
expect f7 text "3,6"
choose pcPages Divers
expect edOverHour1 text "1,1"
expect edOverHour2 text "1,35"
expect edOverHour3 text "1,5"
expect edOverHour4 text "2"
choose pcPages Taxes
expect edLogTax text "1"
choose pcPages Societé
type edA1 "ABC Mali"
key Ctrl+Return
dialog error "Il faut enregistrer le(s) numero(s) de(s) compte(s) suivant(s):\r\rLa Caisse\rLa Taxe INPS\rLa Taxe ITS\rLa Taxe de Logement\r"
window frmEditCompany
expect edA1 text "ABC Mali"
S
# The refused save wrote nothing: the record still has no INPS rates.
"$q" payroll-dump "$data" ABCS024 | grep -q '^company\.SocSec1=' && { echo "FAIL the refused save wrote the record"; fail=1; }

# December locked for good on yes; on no the form is back on top and
# nothing is locked.  The question's buttons read in French.
for answer in yes no; do
  fresh "lock-$answer" 'company.LockedUntil=11
company.AdminUserName=quorv
company.AdminUserPwd=quorv'
  if [ "$answer" = yes ]; then
    after='expect btnLockMonth visible 0' locked=12
  else
    after='window frmEditCompany
expect btnLockMonth text "Boucler definitivement le mois de Decembre"' locked=11
  fi
  run "lock-$answer" <<S
click btnUser
$login
window frmEditCompany
choose pcPages Admin
expect btnLockMonth text "Boucler definitivement le mois de Decembre"
click btnLockMonth
expect btnYes text "&Oui"
expect btnNo text "&Non"
dialog confirm "Cliquer sur YES fermera les données\rjusqu'au mois de\rDECEMBRE!\r\rCliquez sur NO si vous ne comprenez pas des \rconsequences de cette action." -> $answer
$after
key Ctrl+Return
window frmPayrollMenu
S
  check "company.LockedUntil=$locked" "$("$q" payroll-dump "$data" ABCS024 | grep '^company\.LockedUntil=')" \
    "the lock answered $answer, saved"
done

# "&Triage" opens the company, rebuilds the tables and reads the record
# again: a save afterwards writes the record the form shows.
fresh triage 'company.AdminUserName=quorv
company.AdminUserPwd=quorv'
run triage <<S
click btnUser
$login
window frmEditCompany
click btnReBuild
dialog info "Reindexing and packing table successfully completed"
window frmEditCompany
type edA1 "ABC Mali"
key Ctrl+Return
window frmPayrollMenu
S
check "company.A1=ABC Mali
company.CashAccount=5711" "$("$q" payroll-dump "$data" ABCS024 | grep -E '^company\.(A1|CashAccount)=')" "the record saved after the rebuild"
exit $fail
