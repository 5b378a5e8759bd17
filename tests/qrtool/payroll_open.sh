#!/usr/bin/env bash
# qrtool payroll-open / payroll-rebuild: a company's tables opened the way
# the program opens them (created on a new year, announced and created when
# one is missing, refused while another process serves the folder) and
# packed with their progress lines; the data stays as it was.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
fix="$(cd "$(dirname "$0")/../payroll/fixtures" && pwd)/abc-2024.fix"
tmp=$(mktemp -d)
srv=
trap '[ -n "$srv" ] && kill "$srv" 2>/dev/null; rm -rf "$tmp"' EXIT
# The no-tables answer No forgets the remembered server in the settings.
# The local database lives in the runtime folder: one of its own, so that
# parallel tests never share it.
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
cr=$'\\r'
newyear="confirm: Did you select the right company, office and year?${cr}This warning is expected when the tables of a new company year are being created.${cr}${cr}"

mkdir "$tmp/d" "$tmp/n" "$tmp/e" "$tmp/l"
out=$("$q" payroll-open --data "$tmp/d" --prefix KXQS024 --answer yes 2>"$tmp/err"); rc=$?
check "0:created=4 opened=4 restructured=0" "$rc:$out" "payroll-open on an empty folder"
check "$newyear -> yes" "$(cat "$tmp/err")" "payroll-open new-year question"
check "KXQS024B.qr1 KXQS024P.qr1 KXQS024R.qr1 KXQS024W.qr1" "$(cd "$tmp/d" && echo *.qr1)" "payroll-open files"
out=$("$q" payroll-open --data "$tmp/d" --prefix KXQS024 --answer yes 2>"$tmp/err"); rc=$?
check "0:created=0 opened=4 restructured=0:" "$rc:$out:$(cat "$tmp/err")" "payroll-open again"

out=$("$q" payroll-open --data "$tmp/n" --prefix KXQS024 --answer no 2>"$tmp/err"); rc=$?
check "1:$newyear -> no" "$rc:$(cat "$tmp/err")" "payroll-open refused"
check "" "$(cd "$tmp/n" && ls | grep '\.qr1$')" "a refused open makes no table"

# Tables made by payroll-create: the stored definitions agree.
"$q" payroll-create "$tmp/e" KXQS024 --fixture "$fix" > /dev/null
"$q" payroll-dump "$tmp/e" KXQS024 > "$tmp/before.fix"
out=$("$q" payroll-open --data "$tmp/e" --prefix KXQS024 2>"$tmp/err"); rc=$?
check "0:created=0 opened=4 restructured=0:" "$rc:$out:$(cat "$tmp/err")" "payroll-open on payroll-create's tables"
check "" "$("$q" payroll-dump "$tmp/e" KXQS024 | diff - "$tmp/before.fix")" "payroll-open keeps the data"

out=$("$q" payroll-rebuild --data "$tmp/e" --prefix KXQS024 2>"$tmp/err"); rc=$?
check "0:rebuilt=4" "$rc:$out" "payroll-rebuild"
for line in "gauge: Repacking tables / Rebuilding indexes." "gauge: Now processing - Tableau salarié" \
  "rebuild: Reindexing and packing  Table KXQS024W" "rebuild: Processing record 3 of 3" \
  "info: Reindexing and packing table successfully completed"; do
  grep -qxF "$line" "$tmp/err" || { echo "FAIL payroll-rebuild lacks [$line] in [$(cat "$tmp/err")]"; fail=1; }
done
check "" "$("$q" payroll-dump "$tmp/e" KXQS024 | diff - "$tmp/before.fix")" "payroll-rebuild keeps the data"

# One table missing: listed, No goes on, announced and created.
rm "$tmp/e/KXQS024W.qr1"
out=$("$q" payroll-open --data "$tmp/e" --prefix KXQS024 --answer no 2>"$tmp/err"); rc=$?
check "0:created=1 opened=4 restructured=0" "$rc:$out" "payroll-open with a table missing"
check "confirm: The following table(s) is (are) damaged${cr}or do(es) not exist:${cr}${cr}KXQS024W Tableau salarié${cr}${cr}${cr}${cr}Select YES to restore a previous backup,${cr}or NO to quit program to investigate. -> no
message: Table KXQS024W does not exist.${cr}Click OK to create it." "$(cat "$tmp/err")" "payroll-open missing-table dialogs"

# Another process serves the folder.
mkfifo "$tmp/in"
"$q" srv < "$tmp/in" > "$tmp/srv.out" 2>&1 &
srv=$!
exec 3>"$tmp/in"
printf 'engine start\nsession S\nS open D path %s\n' "$tmp/l" >&3
for _ in $(seq 1 100); do grep -q '^ok path=' "$tmp/srv.out" && break; sleep 0.05; done
out=$("$q" payroll-open --data "$tmp/l" --prefix KXQS024 2>"$tmp/err"); rc=$?
check "1:message: On connecting to the database:${cr}${cr}Error no: 10245 Other database init error." \
  "$rc:$(cat "$tmp/err")" "payroll-open while another process serves the folder"
exec 3>&-
wait "$srv" 2>/dev/null
srv=

"$q" payroll-open --data "$tmp/d" --prefix KXQS02 > /dev/null 2>&1; check 2 $? "payroll-open short prefix"
"$q" payroll-open --data "$tmp/d" --prefix KXQS024 --answer maybe > /dev/null 2>&1; check 2 $? "payroll-open bad answer"
"$q" payroll-open --data "$tmp/none" --prefix KXQS024 > /dev/null 2>&1; check 1 $? "payroll-open missing folder"
for args in "--prefix KXQS024 --data" "--data $tmp/d --prefix"; do
  "$q" payroll-open $args > /dev/null 2>"$tmp/err"; rc=$?
  check "2:qrtool payroll-open: ${args##* } takes a value" "$rc:$(head -1 "$tmp/err")" "payroll-open $args"
done
exit $fail
