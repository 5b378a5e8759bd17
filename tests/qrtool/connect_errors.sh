#!/usr/bin/env bash
# The network clients name the host, the port and the system's reason when
# they cannot connect, and exit 1.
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
exit $fail
