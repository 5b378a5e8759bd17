#!/usr/bin/env bash
# qrtool sql-tokens --codes and sql-parse --codes: after the message, one more
# line on stderr with the result code a client receives and the position;
# without --codes the message stands alone.
set -u
q="$1"
here="$(dirname "$0")"
. "$here/check.sh"
err="${TMPDIR:-/tmp}/sql_codes_err.$$"
trap 'rm -f "$err"' EXIT

# COMMAND@SQL@MESSAGE@CODES (printf expands \n in SQL)
while IFS='@' read -r command sql message codes; do
  printf "$sql" | "$q" $command --codes >/dev/null 2>"$err"
  check 1 "$?" "exit status of $command --codes [$sql]"
  check "$message
$codes" "$(cat "$err")" "$command --codes [$sql]"
done <<'CASES'
sql-tokens@a\nb | c@Invalid token: error at line 2 pos 3@error=15510 line=2 col=3
sql-parse@a\nb | c@Invalid token: error at line 2 pos 3@error=15510 line=2 col=3
sql-parse@'open@Invalid token: error at line 1 pos 1@error=15510 line=1 col=1
sql-parse@select a\n  from@Syntax error at line 2 pos 7: '(', <identifier>, <quoted_name>, <quoted_temp_name> or TABLE expected@error=15511 line=2 col=7
sql-parse@select top 99999999999 a from t@Number out of range at line 1, pos 12@error=9985 line=1 col=12
sql-parse@create procedure p() external@External routines are not supported@error=12289 line=1 col=22
sql-parse@select a from t where a = null@Comparing against literal NULL is not allowed ( at line 1, pos 25). Use an IS NULL test instead@error=15511 line=1 col=25
sql-parse@create local temporary table t (a int)@The name of a local temporary table must start with either a # or a ## prefix@error=10039 line=1 col=30
sql-parse@create procedure p(a int, A int) begin leave; end@Duplicate name in parameter list:"A"@error=10009 line=0 col=0
CASES

# Nesting deeper than the parse stack has its own code, at the position the
# message names.
printf 'select a from t where %s a' "$(printf '%*s' 1000 '' | tr ' ' '(')" | "$q" sql-parse --codes >/dev/null 2>"$err"
check 1 "$?" "deep nesting exit status"
message=$(head -n 1 "$err")
codes=$(tail -n +2 "$err")
case "$message" in
  "Syntax error at line "*" pos "*": nesting too deep")
    lc=${message#Syntax error at line }
    check "error=15512 line=${lc%% pos *} col=$(echo "${lc#* pos }" | cut -d: -f1)" "$codes" "deep nesting --codes" ;;
  *) echo "FAIL deep nesting: $(cat "$err")"; fail=1 ;;
esac

# Without --codes: the message alone.  Success prints no codes line.
printf 'select (' | "$q" sql-parse 2>"$err" >/dev/null
check 1 "$(wc -l <"$err" | tr -d ' ')" "sql-parse without --codes prints one line"
check "LEAVE;" "$(printf 'leave' | "$q" sql-parse --codes 2>"$err")" "sql-parse --codes of a good text"
check "" "$(cat "$err")" "sql-parse --codes of a good text prints nothing on stderr"
# --codes goes with --tree and --switches, and with --keep.
printf 'select (' | "$q" sql-parse --tree --codes >/dev/null 2>"$err"
check "error=15511 line=1 col=9" "$(tail -n 1 "$err")" "sql-parse --tree --codes"
printf 'x ]' | "$q" sql-tokens --keep --codes >/dev/null 2>"$err"
check "error=15510 line=1 col=3" "$(tail -n 1 "$err")" "sql-tokens --keep --codes"
"$q" sql-parse --code </dev/null >/dev/null 2>&1
check 2 "$?" "sql-parse --code is a usage error"
exit $fail
