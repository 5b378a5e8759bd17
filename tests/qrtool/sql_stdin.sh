#!/usr/bin/env bash
# qrtool sql reading standard input: each statement runs as soon as the `;`
# that ends it at its top level is read (not one inside a quoted text, a
# comment or a routine's BEGIN ... END), the text after the last `;` runs at
# the end, errors name the input line a statement starts on, and the exit
# status is 1 when a statement failed.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# The answer comes while the input is still open: the statements go into a
# pipe this check holds open until the `7` is on the output.
mkfifo in
"$q" sql db --create <in >out 2>err &
pid=$!
exec 3>in
printf 'CREATE TABLE s (a INT);\nINSERT INTO s VALUES (7);\nSELECT a FROM s;\n' >&3
seen=0
for _ in $(seq 1200); do
  grep -q -x 7 out 2>/dev/null && { seen=1; break; }
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
check 1 "$seen" "the SELECT's row printed before the input ended"
exec 3>&-
wait "$pid"
rc=$?
check "a|7|||0" "$(tr '\n' '|' <out)|$(cat err)|$rc" "one result set, no error"

# Where statements end: "input|stdout|stderr|exit status" ("~" for a line
# break in the expected texts).
cases=(
  "SELECT 'a;b' AS t FROM s;|t~a;b||0"
  "SELECT a -- no end; here~FROM s;|a~7||0"
  "SELECT /* ; */ a FROM s|a~7||0"
  "  ~~-- only a comment~|||0"
  "CREATE PROCEDURE p(IN v INT) MODIFIES SQL DATA~BEGIN~  INSERT INTO s VALUES (v);~  INSERT INTO s VALUES (v + 1);~END;~CALL p(1);~SELECT COUNT(*) AS n FROM s;~DROP PROCEDURE p;|n~3||0"
  "SELECT a FROM s;~~SELEC 1;~SELECT 2 AS b FROM s;|a~7|qrtool sql: statement 2, line 3: error 15511: Syntax error at line 1 pos 7: |1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r input want_out want_err want_rc <<<"$c"
  printf '%s' "${input//\~/$'\n'}" | "$q" sql db >out 2>err
  rc=$?
  check "${want_out//\~/$'\n'}" "$(cat out)" "output of [$input]"
  got_err=$(cat err)
  check "$want_err" "${got_err:0:${#want_err}}" "errors of [$input]"
  check "$want_rc" "$rc" "exit status of [$input]"
  "$q" sql db -c "DELETE FROM s WHERE a <> 7" >/dev/null
done

# With --continue the rest still runs after a failing statement.
out=$(printf 'SELECT nope FROM s;\nSELECT a FROM s;\n' | "$q" sql db --continue 2>err); rc=$?
check "a|7|1" "${out//$'\n'/|}|$rc" "--continue runs on"
case "$(cat err)" in "qrtool sql: statement 1, line 1: error "*) ;; *) echo "FAIL --continue error: $(cat err)"; fail=1 ;; esac
exit $fail
