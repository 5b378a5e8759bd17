#!/usr/bin/env bash
# qrtool sql-parse, sql-roundtrip and sql-cond: the statements the parser
# builds, their switches and trees, the stream round trip over the committed
# corpus, conditions read back, and errors on stderr with exit 1.
set -u
q="$1"
here="$(dirname "$0")"
. "$here/check.sh"

check "SELECT  a FROM t;
INSERT INTO t VALUES ( 1),\r\n( 2);
LEAVE;" "$(printf 'select a from t; insert into t values (1);\ninsert into t values (2); leave;' | "$q" sql-parse)" \
  "statements, merged INSERTs, escaped line breaks"
check "" "$(printf ';;' | "$q" sql-parse)" "an empty batch prints nothing"
# The statement line is not quoted: a quoted name keeps its double quotes
# bare; only backslashes and control characters are escaped.
check 'SELECT  a FROM "my t";' "$(printf 'SELECT a FROM "my t"' | "$q" sql-parse)" "a quoted name prints as SQL"
check "SELECT  'a\\\\b\\t\\x01' FROM \"my t\";" "$(printf "select 'a\\\\b\t\001' from \"my t\"" | "$q" sql-parse)" \
  "backslashes and control characters escaped, quotes kept"

tree=$(printf 'leave' | "$q" sql-parse --tree)
check "node TqrSqlBlock v1
  int 1
  node TqrSqlBreakStatement v1
  bool 0
sql: LEAVE;" "$tree" "--tree lists the batch as sql-stream does"

check "batch log=1 verbose=0 timeout=500
opt Engine Trace on
opt a b -
stmt 1 B=0 I=1 S=1
stmt 2 B=1 I=0 S=0" "$(printf "#L+ #T 500 #OPT::Engine::Trace='on' #OPT::a::b LEAVE; #B+ #I- #S- ITERATE" | "$q" sql-parse --switches)" \
  "--switches"
check "batch log=0 verbose=0 timeout=-" "$(printf '' | "$q" sql-parse --switches)" "--switches of an empty batch"

# Errors: the message alone on stderr, exit 1, nothing on stdout.
while IFS='@' read -r sql message; do
  out=$(printf '%s' "$sql" | "$q" sql-parse 2>"${TMPDIR:-/tmp}/sql_parse_err.$$")
  rc=$?
  err=$(cat "${TMPDIR:-/tmp}/sql_parse_err.$$")
  check 1 "$rc" "exit status of [$sql]"
  check "" "$out" "stdout of [$sql]"
  check "$message" "$err" "message of [$sql]"
done <<'CASES'
select a from t x y@Syntax error at line 1 pos 19: '(', ',', ';', <eof>, CROSS, EXCEPT, FULL, GROUP, HAVING, INNER, INTERSECT, JOIN, LEFT, NATURAL, ORDER, RIGHT, UNION or WHERE expected
select (a from t@Syntax error at line 1 pos 11: %%, '%', '(', ')', '*', '+', '-', '.', '/', '<', '=', '>', <=, <>, >=, AND, BETWEEN, IN, IS, LIKE, MATCH, NOT, OR or || expected
select a from t where a = null@Comparing against literal NULL is not allowed ( at line 1, pos 25). Use an IS NULL test instead
select 'a@Invalid token: error at line 1 pos 8
create procedure p() external@External routines are not supported
select top 99999999999 a from t@Number out of range at line 1, pos 12
CASES
rm -f "${TMPDIR:-/tmp}/sql_parse_err.$$"
deep="select a from t where $(printf '%*s' 1000 '' | tr ' ' '(')"
printf '%sa' "$deep" | "$q" sql-parse >/dev/null 2>"${TMPDIR:-/tmp}/sql_deep.$$"
check 1 "$?" "deep nesting exit status"
case "$(cat "${TMPDIR:-/tmp}/sql_deep.$$")" in
  "Syntax error at line 1 pos "*": nesting too deep") ;;
  *) echo "FAIL deep nesting: $(cat "${TMPDIR:-/tmp}/sql_deep.$$")"; fail=1 ;;
esac
rm -f "${TMPDIR:-/tmp}/sql_deep.$$"

for args in "--bad" "--tree --switches" "extra"; do
  "$q" sql-parse $args </dev/null >/dev/null 2>&1
  check 2 "$?" "sql-parse $args is a usage error"
done
for c in sql-roundtrip sql-cond; do
  "$q" $c extra </dev/null >/dev/null 2>&1
  check 2 "$?" "$c with an argument is a usage error"
done

# The corpus as one batch (directives stand only at a batch's start).
out=$(grep -v '^--' "$here/../sql/parse/parser_corpus.sql" | grep -v '^#' | sed 's/;*$/;/' | "$q" sql-roundtrip)
case "$out" in "ok "*) ;; *) echo "FAIL sql-roundtrip of the corpus: $out"; fail=1 ;; esac
out=$(grep '^#' "$here/../sql/parse/parser_corpus.sql" | head -n 1 | "$q" sql-roundtrip)
case "$out" in "ok "*) ;; *) echo "FAIL sql-roundtrip of a directed batch: $out"; fail=1 ;; esac
printf 'select a from' | "$q" sql-roundtrip >/dev/null 2>&1
check 1 "$?" "sql-roundtrip of a syntax error"

# Conditions: the text read back gives an equal condition.  The test program
# reads back the whole corpus in one process; here every eighth line of it
# goes through the command.
check "a > 1 AND b IS NULL" "$(printf 'a > 1 and b is null' | "$q" sql-cond)" "sql-cond text"
while IFS= read -r condition; do
  case "$condition" in --*|"") continue ;; esac
  out=$(printf '%s' "$condition" | "$q" sql-cond 2>&1) || { echo "FAIL sql-cond [$condition]: $out"; fail=1; }
done < <(grep -v '^--' "$here/../sql/parse/parser_conditions.txt" | awk 'NR % 8 == 1')
printf 'a; drop table t' | "$q" sql-cond >/dev/null 2>&1
check 1 "$?" "sql-cond refuses a second statement"
printf 'a =' | "$q" sql-cond >/dev/null 2>&1
check 1 "$?" "sql-cond of a syntax error"
exit $fail
