#!/usr/bin/env bash
# qrtool serve --engine memory: the command handler over the in-memory engine
# through the TCP/IP transport.  Login versions, unknown ids, the exact log
# lines, --user, and a client killed while it holds a database: its session
# is failed and then removed, and the statistics fall back to zero.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; [ -n "${cpid:-}" ] && kill -9 "$cpid" 2>/dev/null' EXIT

start() {  # name, extra serve arguments...
  local n="$1"; shift
  timeout 60 "$q" serve --engine memory --port 0 --ready-file "$tmp/$n.ready" --stats "$tmp/$n.stats" --log "$tmp/$n.log" "$@" >/dev/null &
  pid=$!
  for _ in $(seq 600); do [ -s "$tmp/$n.ready" ] && [ -s "$tmp/$n.stats" ] && break; sleep 0.05; done
  via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/$n.ready")
}
stop() { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
expect() {  # what, want, got
  [ "$2" = "$3" ] || { echo "FAIL $1"; echo "  want: [$2]"; echo "  got:  [$3]"; fail=1; }
}

start a --alias Work=/mem/work
expect "login 20799" "login ok server_version=20705" "$("$q" net-login --via "$via" --client-version 20799 2>&1)"
expect "login 10000" "login ok server_version=20705" "$("$q" net-login --via "$via" --client-version 10000 2>&1)"
expect "login 20800" "qrtool: net-login: 12039 Server is incompatible version." \
  "$("$q" net-login --via "$via" --client-version 20800 2>&1)"
for id in 0x0000 0x0FFF 0x1001 0x0405; do
  expect "id $id" "reply msgid=$id error=15522 body=" "$("$q" net-call --via "$via" "$id" 2>&1)"
done
expect "alias list" "reply msgid=0x0104 error=0 body=010604574F524B06092F6D656D2F776F726B00" \
  "$("$q" net-call --via "$via" 0x104 2>&1)"
# A packed alias-add body one byte short.
expect "short body" "reply msgid=0x0101 error=9986 body=" "$("$q" net-call --via "$via" 0x101 "$(printf '00%.0s' $(seq 511))" 2>&1)"
# The log of the 20800 login and of the short body, exactly, once the
# server has written its last line (waited for, a minute at most).
for _ in $(seq 1200); do
  grep -q -x '\*ERROR\* \$2702 \[Invalid parameter.\]' "$tmp/a.log" && break
  sleep 0.05
done
grep -A4 -x '  ClientVers\[20800\]' "$tmp/a.log" | head -2 >"$tmp/v"
expect "log of a refused login" $'  ClientVers[20800]\n*ERROR* $2F07 [Server is incompatible version.]' "$(cat "$tmp/v")"
grep -q -x 'SessionAliasGetList' "$tmp/a.log" || { echo "FAIL no SessionAliasGetList in the log"; fail=1; }
grep -q -x '\*ERROR\* \$2702 \[Invalid parameter.\]' "$tmp/a.log" || { echo "FAIL no 9986 line in the log"; fail=1; }
stop

start b --user alice=pw
expect "listed user" "login ok server_version=20705" "$("$q" net-login --via "$via" 2>&1)"
expect "other user" "qrtool: net-login: 10036 Unknown user name or password." \
  "$("$q" net-login --via "$via" --user mallory --password pw 2>&1)"
stop

# A client that opened a database, killed: SessionFailed, then RemoveSession.
start c --lost-timeout 500 --watchdog 100 --allow-paths
sstr() { local t="$1" h; h=$(printf '%s' "$t" | od -An -tx1 | tr -d ' \n'); printf '%02X%s' ${#t} "$h"; printf '00%.0s' $(seq $((255 - ${#t}))); }
open_body="$(sstr Path)$(sstr /mem/db)0201E8030000"
"$q" net-call --via "$via" --repeat 100000 --pause 50 0x121 "$open_body" >/dev/null 2>&1 &
cpid=$!
for _ in $(seq 400); do grep -q '^engine.Databases: [1-9]' "$tmp/c.stats" && break; sleep 0.05; done
grep -q '^engine.Databases: [1-9]' "$tmp/c.stats" || { echo "FAIL the client opened no database"; fail=1; }
sid=$(grep -A1 -x 'SessionDatabaseOpen' "$tmp/c.log" | sed -n 's/^  SessionID \[\(.*\)\]$/\1/p' | head -1)
kill -9 "$cpid"; wait "$cpid" 2>/dev/null; cpid=
# (At least 5 s: half the default lost-connection timeout, room for a
# loaded machine beside the 500 ms asked for.)
for _ in $(seq 100); do grep -qx 'engine.Sessions: 0' "$tmp/c.stats" && break; sleep 0.05; done
grep -qx 'engine.Sessions: 0' "$tmp/c.stats" || { echo "FAIL the session of a killed client lives on"; fail=1; }
grep -qx 'engine.Databases: 0' "$tmp/c.stats" || { echo "FAIL the database of a killed client lives on"; fail=1; }
grep -qx 'transport.Open Sessions: 0' "$tmp/c.stats" || { echo "FAIL transport sessions left"; fail=1; }
order=$(grep -A1 -x 'SessionFailed\|RemoveSession' "$tmp/c.log" | grep -B1 -x "  SessionID \[$sid\]" | grep -v '^  \|^--')
expect "failed, then removed" $'SessionFailed\nRemoveSession' "$order"
stop
exit $fail
