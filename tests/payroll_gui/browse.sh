#!/usr/bin/env bash
# The browse form and the bonus form driven as a user drives them, each run
# from the same fresh tables: the worker list and its colours, a worker's
# deletion under the override, the current month and the filters, a new
# bonus type and the refusal of a used one.  Arguments: the payroll program
# and qrtool.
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
fresh() {  # the company's tables as payroll-create makes them
  rm -rf "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/runtime"
  mkdir -p "$XDG_CONFIG_HOME/Wrenware" "$XDG_CONFIG_HOME/QuarlDB2" "$data" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
    > "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
  printf '[Aliases]\nSolvenda=%s\n' "$data" > "$XDG_CONFIG_HOME/QuarlDB2/qrServer.init"
  { grep -v '^company\.\(AdminUser\|CurrentMonth\)' "$fixture"
    printf 'company.CurrentMonth=3\ncompany.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n'
    printf 'bonus.12.Name=Transport\nbonus.12.BonusType=1\nbonus.12.Sum=5000\nworker.001.Bonuses[1]=12\n'; } > "$tmp/abc.fix"
  "$q" payroll-create "$data" ABCS024 --fixture "$tmp/abc.fix" > /dev/null || { echo "FAIL payroll-create"; exit 1; }
}
browse() {  # NAME: runs the steps on standard input after the login
  { printf 'choose cmbCompany "ABC SARL (ABC)"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\nclick btnBrowse\n'
    printf 'window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\nwindow frmSalaryBrowse\n'
    cat; } > "$tmp/$1.txt"
  out=$(timeout 120 "$p" --offscreen --script "$tmp/$1.txt" 2>&1); rc=$?
  if [ "$rc:$(tail -n 1 <<< "$out")" != "0:script: ok" ]; then printf 'FAIL %s\n%s\n' "$1" "$out"; fail=1; fi
}
dump() { "$q" payroll-dump "$data" ABCS024; }

fresh
browse list <<'S'
expect frmSalaryBrowse title "Tableaux de ABC SARL, Bamako - 2024"
expect GRDSalary rows 3
expect GRDSalary cell 1 2 "DIALLO, Awa"
expect GRDSalary cell 1 4 "6611"
expect GRDSalary color 1 default
expect GRDSalary color 2 blue
expect GRDSalary color 3 red
expect lblLocked text "Mars"
expect cmbMonths current "Mars"
S

fresh
browse delete <<'S'
expect btnDelete enabled 0
key Shift+Alt+F12
expect btnDelete enabled 1
click btnDelete
dialog confirm "Voulez-vous vraiment effacer ceci pour toujours??" -> yes
expect GRDSalary rows 2
expect btnDelete enabled 0
S
[ "$(dump | grep -c '^worker\.001\.')" = 0 ] || { echo "FAIL the deleted worker is still stored"; fail=1; }

fresh
browse months <<'S'
choose cmbMonths Juin
expect GRDSalary cell 1 4 ""
check ckNationals off
expect GRDSalary rows 1
check ckExpatriates off
expect GRDSalary rows 0
S
dump | grep -qx 'company.CurrentMonth=6' || { echo "FAIL the current month is stored"; fail=1; }

fresh
browse bonus <<'S'
choose pcPages Primes
click btnAdd
window frmEditBonus
expect edNo text "13"
type edName "Prime de transport"
type edSum 2500
check ckTax on
key Ctrl+Return
dialog error "Cette combinaison n'est pas valable!"
check ckSocSec on
key Ctrl+Return
window frmSalaryBrowse
expect GRDBonus rows 2
S
stored=$(dump | grep -E '^bonus\.13\.(BonusType|Sum)=')
[ "$stored" = "bonus.13.BonusType=3
bonus.13.Sum=2500" ] || { printf 'FAIL the new bonus is stored: %s\n' "$stored"; fail=1; }

fresh
browse used <<'S'
choose pcPages Primes
expect GRDBonus current 12
key Shift+Alt+F12
click btnDelete
dialog confirm "Voulez-vous vraiment effacer ceci pour toujours??" -> yes
dialog error "Cette prime est déjà utilisée par quelqu'un, on ne peut pas l'effacer."
expect GRDBonus rows 1
S
dump | grep -q '^bonus\.12\.' || { echo "FAIL the used bonus is kept"; fail=1; }
exit $fail
