#!/usr/bin/env bash
# What one served statement may take: a text longer than the server
# prepares is refused at once with its code and the limit, before it is
# parsed; the statement's time-out covers its preparation, so a long text
# under a short time-out answers the time-out instead of going on.  The
# session goes on after either.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

# "SELECT COUNT(*) FROM t WHERE id IN (0,1,...,N)" without a line end.
in_list() { printf 'SELECT COUNT(*) FROM t WHERE id IN (%s)' "$(seq -s, 0 "$1")"; }
in_list 180000 >"$tmp/long.sql"
in_list 60000 >"$tmp/slow.sql"

fresh
serve server
cat >"$tmp/limits.in" <<SCRIPT
session S
S open D Name Work
D exec-direct A "CREATE TABLE t (id INT)"
D exec-direct B @$tmp/long.sql
D statement ST timeout=1
ST prepare @$tmp/slow.sql
D exec-direct C "SELECT COUNT(*) FROM t"
SCRIPT
run limits "$tmp/limits.in" --via "$via"
stop
expect "a text over the limit, a slow preparation, then a statement" "ok
ok path=$tmp/work/
ok stage=4 cursor=0
error=9473 Insufficient memory for this operation. (a statement of $(wc -c <"$tmp/long.sql") characters; at most 1048576 are prepared)
ok
error=15461 The operation could not be completed in the allotted time.
ok stage=4 cursor=1" "$(cat "$tmp/limits")"
exit $fail
