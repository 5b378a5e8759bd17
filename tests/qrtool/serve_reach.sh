#!/usr/bin/env bash
# What a client of qrtool serve reaches: by path only folders inside a served
# alias's folder (links resolved), no alias changes, errors that name served
# folders by alias, logins of --user only, a bounded number of sessions per
# connection; --allow-paths gives the old reach back.  Also: the transport's
# statistics begin with its uptime, a table file without write permission
# refuses a writing cursor, and a bad alias name reads alike on every engine.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

mkdir -p "$tmp/work/sub" "$tmp/out"
ln -s "$tmp/out" "$tmp/work/link"
# A session line and one refused open per line: nothing may reach out/.
refused="session S"
for path in "$tmp/out" "$tmp/work/../out" "$tmp/work/link" "$tmp/work/link/x" "$tmp/work/sub/../.." \
  "$tmp/workx" "work" "#mem"; do
  refused+=$'\n'"S open D Path $path"
done
printf '%s\n' "$refused" >"$tmp/refused.in"
want_refused=$(printf 'ok\n'; for _ in $(seq 8); do echo "error=10018 The alias references a directory that does not exist."; done)

serve server
expect "the one stderr line of a server without --user" \
  "qrtool: serve: no --user given: every login is accepted, whatever its name and password" "$(cat "$tmp/serve.err")"
run refused "$tmp/refused.in" --via "$via"
expect "paths outside the alias" "$want_refused" "$(cat "$tmp/refused")"
expect "files in the folder outside" "" "$(ls -A "$tmp/out")"

cat >"$tmp/inside.in" <<SCRIPT
session S
S open D Path $tmp/work/sub
D build T Id:Int32
S alias-add X $tmp/out
S alias-mod Work Path $tmp/out
S alias-del Work
S alias-add "" /mem/x
S open W Name Work
W cursor C Bad rw
SCRIPT
echo 'not a table, only some bytes' >"$tmp/work/Bad.qr1"
run inside "$tmp/inside.in" --via "$via"
refusal="error=12289 Capability not supported. (this server's aliases are set by its settings, not by its clients)"
expect "a folder inside the alias, alias changes" \
  "ok
ok path=$tmp/work/sub/
ok
$refusal
$refusal
$refusal
error=10067 Invalid alias name. Empty string is not allowed.
ok path=$tmp/work/" "$(sed -n 1,8p "$tmp/inside")"
[ -f "$tmp/work/sub/T.qr1" ] || { echo "FAIL no table built inside the alias"; fail=1; }
# The error names the file by alias, never the server's folder.
grep -q '^error=.*Work:Bad\.qr1' "$tmp/inside" || { echo "FAIL error without Work:Bad.qr1: $(tail -1 "$tmp/inside")"; fail=1; }
grep '^error=' "$tmp/inside" | grep -q -F "$tmp" && { echo "FAIL an error names the server's folder"; fail=1; }
# A second client sees the alias unchanged.
printf 'session S\nS alias-path Work\n' >"$tmp/path.in"
run path "$tmp/path.in" --via "$via"
expect "the alias for a second client" "ok
ok path=$tmp/work" "$(cat "$tmp/path")"

# Without any write bit a table opens read-only, for root too.
chmod 444 "$tmp/work/sub/T.qr1"
printf 'session S\nS open D Path %s\nD cursor C T rw\nD cursor R T ro\n' "$tmp/work/sub" >"$tmp/ro.in"
run ro-tcp "$tmp/ro.in" --via "$via"
stop
run ro-local "$tmp/ro.in" --via local: --alias "Work=$tmp/work"
for f in ro-tcp ro-local; do
  expect "$f: a writing cursor on a file without write bits" "error=10763 Table is read only." "$(sed -n 3p "$tmp/$f")"
  expect "$f: a reading one" "ok index=0" "$(sed -n 4p "$tmp/$f")"
done

# --allow-paths: the old reach.
serve server --allow-paths
printf 'session S\nS open D Path %s\nD build Evil Id:Int32\nS open W Name Work\nW cursor C Bad rw\n' "$tmp/out" >"$tmp/open.in"
run open "$tmp/open.in" --via "$via"
stop
[ -f "$tmp/out/Evil.qr1" ] || { echo "FAIL --allow-paths: no table outside the alias: $(cat "$tmp/open")"; fail=1; }
grep -q '^error=.*Work:Bad\.qr1' "$tmp/open" || { echo "FAIL --allow-paths: error without Work:Bad.qr1: $(tail -1 "$tmp/open")"; fail=1; }

# --user: another password is refused with 10036 and leaves no session.
serve server --user ann=pw --stats "$tmp/stats"
expect "stderr with --user" "" "$(cat "$tmp/serve.err")"
expect "ann with another password" "qrtool: net-login: 10036 Unknown user name or password." \
  "$("$q" net-login --via "$via" --user ann --password nope 2>&1)"
expect "bob with ann's password" "qrtool: net-login: 10036 Unknown user name or password." \
  "$("$q" net-login --via "$via" --user bob --password pw 2>&1)"
sleep 0.3
grep -qx 'engine.Sessions: 0' "$tmp/stats" || { echo "FAIL a refused login left a session: $(grep Sessions "$tmp/stats")"; fail=1; }
expect "ann with her password" "login ok server_version=20705" "$("$q" net-login --via "$via" --user ann --password pw 2>&1)"
stop

# Sessions per connection: the one beyond answers 9486, the connection and
# a new one go on.
serve server --max-sessions 3,5
printf 'session A\nsession B\nsession C\nsession D\nA open W Name Work\n' >"$tmp/many.in"
run many "$tmp/many.in" --via "$via"
expect "the fourth session of a connection" "ok
ok
ok
error=9486 Too many clients. (at most 3 sessions per connection)
ok path=$tmp/work/" "$(cat "$tmp/many")"
printf 'session A\n' >"$tmp/one.in"
run one "$tmp/one.in" --via "$via"
expect "a new connection" "ok" "$(cat "$tmp/one")"
stop

# A bad alias name reads the same in-process and over the wire.
printf 'session S\nS alias-add "" /mem/x\n' >"$tmp/bad.in"
run bad-memory "$tmp/bad.in" --via memory:
run bad-local "$tmp/bad.in" --via local: --alias "Work=$tmp/work"
serve memory; run bad-tcp-memory "$tmp/bad.in" --via "$via"; stop
serve server; run bad-tcp-server "$tmp/bad.in" --via "$via"; stop
for f in bad-local bad-tcp-memory bad-tcp-server; do same bad-memory "$f"; done

# The transport's statistics begin with its uptime.
timeout 60 "$q" serve --engine echo --port 0 --stats "$tmp/echo.stats" --exit-after 400 >/dev/null 2>&1
head -1 "$tmp/echo.stats" | grep -Eq '^transport\.Uptime: 0\.00:00:0[0-9]$' ||
  { echo "FAIL the first statistic: $(head -1 "$tmp/echo.stats")"; fail=1; }
exit $fail
