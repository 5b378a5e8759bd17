#!/usr/bin/env bash
# qrtool sql --marks: a "-- statement N" line before each statement's output,
# numbered as the error lines are, across texts and in --batch; no empty line
# between result sets; errors stay on stderr.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

out=$("$q" sql db --create --marks -c "CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2); SELECT a FROM t ORDER BY a; SELECT a FROM t WHERE a > 5" 2>&1); rc=$?
check $'-- statement 1\n-- statement 2\n-- statement 3\na\n1\n2\n-- statement 4\na|0' "$out|$rc" "marks before each statement, result sets back to back"

# Without --marks the result sets stay apart by an empty line.
out=$("$q" sql db -c "SELECT a FROM t WHERE a = 1; SELECT a FROM t WHERE a = 2" 2>&1); rc=$?
check $'a\n1\n\na\n2|0' "$out|$rc" "no marks: an empty line between result sets"

# A failing statement: its mark on stdout, its error on stderr with the same
# N; the counts of the next statement follow its own mark.
out=$("$q" sql db --marks --continue --counts --no-header -c "SELECT a FROM nosuch" -c "INSERT INTO t VALUES (3)" 2>/dev/null); rc=$?
check $'-- statement 1\n-- statement 2\n-- rows affected: 1|1' "$out|$rc" "stdout of a failing statement and a count"
err=$("$q" sql db --marks --continue -c "SELECT a FROM t WHERE a = 1" -c "SELECT a FROM nosuch" 2>&1 >/dev/null)
case "$err" in "qrtool sql: statement 2, line 1: error "*) ;; *) echo "FAIL error line of statement 2: [$err]"; fail=1 ;; esac

# --batch: one mark per text; a text of two statements is one server statement.
out=$("$q" sql db --marks --batch --no-header -c "INSERT INTO t VALUES (4); INSERT INTO t VALUES (5)" -c "SELECT COUNT(*) FROM t" 2>&1); rc=$?
check $'-- statement 1\n-- statement 2\n5|0' "$out|$rc" "--batch numbers the texts"

# --text-sessions: each text on an engine of its own; a text's statements
# share its session, the next text finds the transaction rolled back (said
# on stderr) and the committed rows kept; numbering and the result sets'
# separation go on across the texts.
out=$("$q" sql db --text-sessions --continue --no-header -c "START TRANSACTION; DELETE FROM t; SELECT COUNT(*) FROM t" \
  -c "COMMIT" -c "SELECT COUNT(*) FROM t" 2>&1); rc=$?
check $'0\nqrtool sql: an open transaction was rolled back\nqrtool sql: statement 4, line 1: error 15521: No explicit transaction is currently in progress\n\n5|1' \
  "$out|$rc" "--text-sessions: what a text leaves open ends with it"

# The help names the switch.
"$q" sql --help 2>&1 | grep -q -- "--marks      \"-- statement N\" before each statement's output" \
  || { echo "FAIL help line of --marks"; fail=1; }
exit $fail
