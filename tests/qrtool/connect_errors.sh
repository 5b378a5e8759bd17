#!/usr/bin/env bash
# The network clients name the host, the port and the system's reason when
# they cannot connect, and exit 1; they reach a server by the name it
# answers discovery with as well as by its address.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

port=1  # nothing listens on port 1 of the loopback
while IFS='@' read -r what command; do
  # shellcheck disable=SC2086
  out=$(eval "$command" 2>&1 >/dev/null </dev/null); rc=$?
  check 1 "$rc" "$what exit status"
  check "qrtool: $what: cannot connect to 127.0.0.1:$port: Connection refused (11278)" "$out" "$what message"
done <<CASES
net-login@"\$q" net-login --via tcp://127.0.0.1:$port
net-call@"\$q" net-call --via tcp://127.0.0.1:$port 0x1234 61
contract-run@"\$q" contract-run --via tcp://127.0.0.1:$port -
net-stress@"\$q" net-stress --via tcp://127.0.0.1:$port --alias A --clients 1 --ops 1
CASES

out=$("$q" net-login --via tcp://no-such-host.invalid:5 2>&1); rc=$?
check 1 "$rc" "unknown host exit status"
case "$out" in
  "qrtool: net-login: cannot connect to no-such-host.invalid:5: unknown host ("*") (11278)") ;;
  *) echo "FAIL unknown host message: [$out]"; fail=1 ;;
esac
# By name: a server answering discovery on the loopback network (the
# requests go to 127.255.255.255 only).
export QR_LOCAL_ADDRESSES=127.0.0.1
timeout 60 "$q" serve --engine memory --allow-paths --listen 127.0.0.2 --port 0 --name Alpha --respond-broadcasts \
  --exit-after 30000 --ready-file ready >/dev/null 2>&1 &
pid=$!
for _ in $(seq 400); do [ -s ready ] && break; sleep 0.05; done
p=$(sed -n 's/^serving tcp=[0-9.]*:\([0-9]*\) .*/\1/p' ready)
check "login ok server_version=20705" "$("$q" net-login --via "tcp://alpha:$p" 2>&1)" "net-login by a discovered name"
check "ok
ok path=/mem/x" "$(printf 'session S\nS open D Path /mem/x\n' | "$q" contract-run --via "tcp://ALPHA:$p" - 2>&1)" \
  "contract-run by a discovered name"
out=$("$q" net-login --via "tcp://beta:$p" 2>&1); rc=$?
check 1 "$rc" "a name no server answers with"
case "$out" in
  "qrtool: net-login: cannot connect to beta:$p: unknown host ("*") (11278)") ;;
  *) echo "FAIL unknown name message: [$out]"; fail=1 ;;
esac
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $fail
