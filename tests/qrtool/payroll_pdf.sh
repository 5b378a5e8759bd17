#!/usr/bin/env bash
# qrtool payroll-report --pdf: the sample company's reports drawn into PDF
# files and read back with poppler's pdftotext and pdfinfo.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fix="$(dirname "$0")/../payroll/fixtures/abc-2024.fix"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY

# The texts of $1 in order, one per argument after the first.
in_order() {
  local text="$1" what="$2"; shift 2
  for want in "$@"; do
    case "$text" in
      *"$want"*) text="${text#*"$want"}" ;;
      *) echo "FAIL $what: [$want] missing or out of order"; fail=1; return ;;
    esac
  done
}

check "pages=2" "$("$q" payroll-report "$fix" --type 0 --month 3 --pdf "$tmp/p.pdf" 2>&1)" "payslips PDF"
check "Pages:           2" "$(pdfinfo "$tmp/p.pdf" | grep Pages)" "payslip pages"
check 2 "$(pdftotext -layout "$tmp/p.pdf" - | grep -c 'Bulletin de Paie - du 25 Mars, 2024')" "payslip titles"
in_order "$(pdftotext -layout -f 1 -l 1 "$tmp/p.pdf" -)" "payslip page 1" \
  '001 DIALLO, Awa, Comptable, Categorie: C3' 'Salaire de départ' '100 000' '6 an(s), 0 m. et 10 j.' '6 000' \
  '106 000' '3 816' 'ITS de 102 184' '5 689' '- 9 505' '96 495' 'Compte Débit: 4211, Compte Crédit: 5711' \
  "Net reçu aujourd'hui" 'page 1 / 2'
in_order "$(pdftotext -layout -f 2 -l 2 "$tmp/p.pdf" -)" "payslip page 2" \
  '(arrondi en ajoutant 3 f CFA)' '20 000' '278 550' 'page 2 / 2'

check "pages=1" "$("$q" payroll-report "$fix" --type 1 --month 4 --pdf "$tmp/a.pdf" 2>&1)" "ITS/INPS of April"
in_order "$(pdftotext -layout "$tmp/a.pdf" -)" "preliminary ITS/INPS" \
  'Preliminaire* Rapport ITS/INPS le mois de Avril 2024' "*Le mois de Avril n'est pas encore bouclé."
check "pages=1" "$("$q" payroll-report "$fix" --type 1 --month 3 --pdf "$tmp/t.pdf" 2>&1)" "ITS/INPS PDF"
in_order "$(pdftotext -layout "$tmp/t.pdf" -)" "ITS/INPS" 'P001' 'Expatrié' '106 000' '23 320' '1 060' '20 000' \
  '357 184' '47 142' 'Données de 0 salarié(s) temporaire(s) et 2 salarié(s) permanent(s) imprimés.'
check "pages=1" "$("$q" payroll-report "$fix" --type 3 --month 3 --pdf "$tmp/v.pdf" 2>&1)" "voucher PDF"
in_order "$(pdftotext -layout "$tmp/v.pdf" -)" "voucher" 'Salaire DIALLO, Awa' '446 567' 'Difference: 0'
check "pages=1" "$("$q" payroll-report "$fix" --type 5 --month 3 --pdf "$tmp/g.pdf" 2>&1)" "gross/net PDF"
in_order "$(pdftotext -layout "$tmp/g.pdf" -)" "gross/net" '(hrs.supp.)' '125 504'

# Two runs give the same file.
"$q" payroll-report "$fix" --type 0 --month 3 --pdf "$tmp/p2.pdf" >/dev/null
cmp -s "$tmp/p.pdf" "$tmp/p2.pdf" || { echo "FAIL two runs differ"; fail=1; }
check 1 "$(pdfinfo -isodates "$tmp/p.pdf" | grep -c '^CreationDate: *2024-04-02T10:00:00')" "creation date"

# A refused report writes no file and leaves an old one as it was.
echo old > "$tmp/kept.pdf"
out=$("$q" payroll-report "$fix" --type 2 --month 3 --pdf "$tmp/kept.pdf" 2>&1); rc=$?
check "1:Pas encore activé.:old" "$rc:$out:$(cat "$tmp/kept.pdf")" "refused report"
out=$("$q" payroll-report "$fix" --type 0 --month 3 --pdf "$tmp/none/p.pdf" 2>&1); rc=$?
check "1:Cannot write to file $tmp/none/p.pdf" "$rc:$out" "unwritable file"
ls "$tmp"/*.tmp >/dev/null 2>&1 && { echo "FAIL a temporary file was left"; fail=1; }
"$q" payroll-report "$fix" --type 0 --month 3 --text --pdf "$tmp/x.pdf" >/dev/null 2>&1; check 2 "$?" "--text with --pdf"
"$q" payroll-report "$fix" --type 0 --month 3 >/dev/null 2>&1; check 2 "$?" "neither --text nor --pdf"
# A copy of qrtool without the PDF writer module beside it: it says so,
# writes nothing, and its other commands go on working.
mkdir "$tmp/alone" && cp "$q" "$tmp/alone/qrtool"
out=$("$tmp/alone/qrtool" payroll-report "$fix" --type 0 --month 3 --pdf "$tmp/alone/p.pdf" 2>&1); rc=$?
case "$rc:$out" in "1:qrtool: payroll-report: the PDF writer did not load: $tmp/alone/qrtool_pdf.so:"*) ;;
  *) echo "FAIL without the module: [$rc:$out]"; fail=1 ;; esac
[ -e "$tmp/alone/p.pdf" ] && { echo "FAIL without the module a PDF was written"; fail=1; }
"$tmp/alone/qrtool" payroll-report "$fix" --type 0 --month 3 --text >/dev/null 2>&1; check 0 "$?" "--text without the module"
exit $fail
