#!/usr/bin/env bash
# The date on reports of a company file without open.Now: today's, or the
# one QR_NOW gives (date, or date and time); open.Now still wins.
set -u
q="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/check.sh"
scratch
grep -v '^open\.Now=' "$here/../payroll/fixtures/abc-2024.fix" >v.fix
created() { "$@" 2>&1 | sed -n 's/^created=Rapport imprimé le \([0-9/]*\) à \([0-9:]*\) .*/\1 \2/p'; }

today=$(date +%d/%m/%Y)
got=$(created "$q" payroll-report v.fix --type 5 --month 3 --text)
[ "${got% *}" = "$today" ] || [ "${got% *}" = "$(date +%d/%m/%Y)" ] || { echo "FAIL dated [$got], not today $today"; fail=1; }
while IFS='@' read -r now want; do
  check "$want" "$(QR_NOW=$now created "$q" payroll-report v.fix --type 5 --month 3 --text)" "QR_NOW=$now"
done <<'CASES'
2024-04-02T10:00:00@02/04/2024 10:00:00
2024-04-02T10:00@02/04/2024 10:00:00
2024-04-02@02/04/2024 00:00:00
CASES
check "02/04/2024 10:00:00" "$(QR_NOW=1999-01-01 created "$q" payroll-report "$here/../payroll/fixtures/abc-2024.fix" --type 5 --month 3 --text)" "open.Now wins over QR_NOW"
QR_NOW=soon "$q" payroll-report v.fix --type 5 --month 3 --text >/dev/null 2>err; rc=$?
check 1 "$rc" "a QR_NOW that is no date"
check 'qrtool: QR_NOW "soon" is not YYYY-MM-DD[Thh:mm[:ss]]' "$(cat err)" "its message"
exit $fail
