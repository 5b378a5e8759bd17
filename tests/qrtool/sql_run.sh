#!/usr/bin/env bash
# qrtool sql: a folder opened through the embedded server engine with the SQL
# engine attached; parse errors, statement errors, switches, the plan log,
# counts, exit codes and the folder checks.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# The folder: missing, made, then used.
out=$("$q" sql nosuch -c "SET PASSWORDS ADD 'x'" 2>&1); rc=$?
check "qrtool sql: nosuch: no such folder|1" "$out|$rc" "a missing folder"
out=$("$q" sql nosuch --create -c "SET PASSWORDS ADD 'x'" 2>&1); rc=$?
check "|0" "$out|$rc" "--create makes the folder and prints nothing"
out=$("$q" sql nosuch --counts -c "SET PASSWORDS ADD 'x'" 2>&1); rc=$?
check "-- rows affected: 0|0" "$out|$rc" "--counts after a statement without cursor"
mkdir db

# A syntax error anywhere stops everything before anything runs.
out=$("$q" sql db --counts -c "SET PASSWORDS ADD 'x'; SELEC 1" 2>&1); rc=$?
check "qrtool sql: error 15511: Syntax error at line 1 pos 30: '(', '.', <identifier>, <quoted_name>, <quoted_temp_name>, AS, CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected|1" \
  "$out|$rc" "a syntax error runs nothing"
out=$("$q" sql db -c "SET PASSWORDS ADD 'x'" -c "SELECT 'open" 2>&1); rc=$?
check "1" "$rc" "an unreadable token in the second text runs the first one neither"
case "$out" in "qrtool sql: error "*) ;; *) echo "FAIL token error line: [$out]"; fail=1 ;; esac

# The DDL rule is checked over the whole batch before anything runs.
out=$("$q" sql db --batch -c "START TRANSACTION; CREATE TABLE z (a INT); COMMIT" 2>&1); rc=$?
check "qrtool sql: statement 1, line 1: error 15521: DDL statements cannot execute while a transaction is active|1" \
  "$out|$rc" "DDL inside the batch's transaction"

# Switches: an unknown owner, an option stored and removed.
out=$("$q" sql db --batch -c "#OPT ::nobody::X = '1' SET PASSWORDS ADD 'x'" 2>&1); rc=$?
check "qrtool sql: statement 1, line 1: error 8712: \"nobody\" is not a valid option owner|1" "$out|$rc" "unknown owner"
for owner in statement database transcontext session SESSION; do
  out=$("$q" sql db --counts -c "#OPT ::$owner::X = '1' SET PASSWORDS ADD 'x'" \
    -c "#OPT ::$owner::X SET PASSWORDS" -c "#OPT ::$owner::NEVERSET SET PASSWORDS" 2>&1); rc=$?
  check $'-- rows affected: 0\n-- rows affected: 0\n-- rows affected: 0|0' "$out|$rc" "owner $owner: store, remove, remove unset"
done

# The plan log, with the password masked.
out=$("$q" sql db --plan -c "SET PASSWORDS ADD 'a'" 2>&1); rc=$?
expected=$'-- Engine version: 2.0705 QuarlDB2\n-- ==============================================================\n-- Executing SET PASSWORDS ADD \'***\';\n-- Rows read:0 Affected:0'
check "$expected|0" "$(printf '%s\n' "$out" | head -4)|$rc" "plan log"
last=$(printf '%s\n' "$out" | tail -1)
[[ "$last" =~ ^"-- Elapsed time (ms):"[0-9]+$ ]] || { echo "FAIL plan log: last line [$last]"; fail=1; }
case "$out" in *"'a'"*) echo "FAIL plan log shows the password"; fail=1 ;; esac
# "#L +" in the text logs each statement the same way.
out=$("$q" sql db -c "#L + SET PASSWORDS ADD 'a'; SET PASSWORDS REMOVE 'a'" 2>&1)
check 2 "$(printf '%s\n' "$out" | grep -c '^-- Engine version')" "directive #L applies to each statement"
check "-- Executing SET PASSWORDS REMOVE '***';" "$(printf '%s\n' "$out" | grep REMOVE)" "second statement logged"

# Statement errors: numbered across texts, the first line of the statement,
# positions of the whole text, stop unless --continue.
out=$("$q" sql db -c "SET PASSWORDS;"$'\n\n'"  COMMIT" -c "SET PASSWORDS" 2>&1); rc=$?
check "qrtool sql: statement 2, line 3: error 15521: No explicit transaction is currently in progress|1" \
  "$out|$rc" "a failing statement stops the run"
out=$("$q" sql db --counts --continue -c "COMMIT" -c "SET PASSWORDS" 2>&1); rc=$?
check "qrtool sql: statement 1, line 1: error 15521: No explicit transaction is currently in progress
-- rows affected: 0|1" "$out|$rc" "--continue goes on and still exits 1"

# Arguments.
"$q" sql db --frobnicate >/dev/null 2>&1; check 2 $? "unknown option"
out=$("$q" sql db --frobnicate 2>&1 | head -1)
check 'qrtool sql: unknown option "--frobnicate"' "$out" "unknown option message"
"$q" sql >/dev/null 2>&1; check 2 $? "no folder"
"$q" sql db --format xml -c "SET PASSWORDS" >/dev/null 2>&1; check 2 $? "bad format"
out=$(printf "SET PASSWORDS ADD 'x'" | "$q" sql db --counts); check "-- rows affected: 0" "$out" "standard input"
printf "SET PASSWORDS ADD 'x'; SET PASSWORDS" > f.sql
out=$("$q" sql db --counts -f f.sql); check $'-- rows affected: 0\n-- rows affected: 0' "$out" "a file, two statements"
exit $fail
