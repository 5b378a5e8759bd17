#!/usr/bin/env bash
# The report dialog driven from the browse form as a user drives it: the
# payslips of March saved as PDF from the preview (the same bytes as
# qrtool's payroll-report), the voucher file of March (the same bytes as
# payroll-csv), the INPS sheet that is not produced, and the ITS/INPS report
# exported as a workbook whose rows are read back.  Arguments: the payroll
# program and qrtool.
set -u
p="$1"
q="$2"
. "$(dirname "$0")/lib.sh"
trap 'rm -rf "$tmp"' EXIT
export QR_NOW=2024-04-02T10:00:00
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
fixture="$(cd "$(dirname "$0")/../.." && pwd)/tests/payroll/fixtures/abc-2024.fix"
fresh() {  # NAME: the company list and the company's tables from the fixture
  fresh_xdg "$1"
  data="$XDG_DATA_HOME/Wrenware/Solvenda"
  out="$tmp/$1/out"
  mkdir -p "$XDG_CONFIG_HOME/Wrenware" "$XDG_CONFIG_HOME/QuarlDB2" "$data" "$out"
  printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
    > "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
  printf '[Aliases]\nSolvenda=%s\n' "$data" > "$XDG_CONFIG_HOME/QuarlDB2/qrServer.init"
  { grep -v '^company\.AdminUser' "$fixture"; printf 'company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n'; } \
    > "$tmp/$1.fix"
  "$q" payroll-create "$data" ABCS024 --fixture "$tmp/$1.fix" > /dev/null || { echo "FAIL payroll-create $1"; exit 1; }
}
browse() {  # NAME: the steps on standard input once the browse form shows
  { printf 'choose cmbCompany "ABC SARL (ABC)"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\nclick btnBrowse\n'
    printf 'window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\nwindow frmSalaryBrowse\n'
    cat; } > "$tmp/$1.txt"
  result=$(timeout 120 "$p" --offscreen --script "$tmp/$1.txt" 2>&1); rc=$?
  if [ "$rc:$(tail -n 1 <<< "$result")" != "0:script: ok" ]; then printf 'FAIL %s\n%s\n' "$1" "$result"; fail=1; fi
}
company=(--company ABC --office Bamako --year 2024 --data)

fresh pdf
browse pdf <<S
click btnPrint
window frmSalaryFastReport
choose cmbRepType "Bulletin de paie"
expect cmbToPer visible 0
expect lblFromPer text "Du mois de"
choose cmbFromPer Mars
click btnCont
window frmReportPreview
expect lblPages text "page 1 / 2"
click btnPdf
file $out/p.pdf
S
"$q" payroll-report "${company[@]}" "$data" --user QUORV --type 0 --month 3 --index idxName --pdf "$tmp/q.pdf" > /dev/null
cmp -s "$out/p.pdf" "$tmp/q.pdf" || { echo "FAIL the preview's PDF differs from payroll-report's"; fail=1; }
check "" "$(ls "$out" | grep -v '^p\.pdf$')" "only the PDF is left beside it"

fresh files
browse files <<S
click btnPrint
window frmSalaryFastReport
choose cmbRepType "Piece de Salaire (diskette)"
choose cmbFromPer Mars
click btnCont
file $out/m.csv
dialog info "Piece de salaire enregistrée avec succès!"
choose cmbRepType "Fiche INPS"
click btnCont
dialog message "Pas encore activé."
choose cmbRepType "Rapport ITS/INPS"
expect cmbToPer visible 1
expect lblFromPer text "À partir du mois de"
click btnCont
window frmReportPreview
click btnXlsx
file $out/x.xlsx
click btnClosePreview
window frmSalaryFastReport
click btnCancel
window frmSalaryBrowse
S
"$q" payroll-csv "${company[@]}" "$data" --month 3 --index idxName "$tmp/n.csv" > /dev/null
cmp -s "$out/m.csv" "$tmp/n.csv" || { echo "FAIL the dialog's CSV differs from payroll-csv's"; fail=1; }
# The workbook's first column (texts) and its third (Base INPS, numbers).
sheet=$(python3 - "$out/x.xlsx" <<'PY'
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
strings = re.findall(r'<si><t[^>]*>(.*?)</t></si>', z.read('xl/sharedStrings.xml').decode())
for ref, kind, value in re.findall(r'<c r="([A-Z]+[0-9]+)"(?: s="[0-9]+")?( t="s")?[^>]*><v>([^<]*)</v>',
                                   z.read('xl/worksheets/sheet1.xml').decode()):
    if re.fullmatch(r'[AC][1-3]', ref):
        print(ref, strings[int(value)] if kind else 'number')
PY
)
check "A1 No.
C1 Base INPS
A2 P001
C2 number
A3 P002
C3 Expatrié" "$sheet" "the workbook's rows"
exit $fail
