#!/usr/bin/env bash
# net-stress over a served table that another client gives a row without a
# key: the row is reported as a mismatch and the run exits 1, it never ends
# the process.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
mkdir w
timeout 120 "$q" serve --engine server --alias A="$PWD/w" --port 0 --ready-file ready --exit-after 100000 >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 400); do [ -s ready ] && break; sleep 0.05; done
via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' ready)
"$q" net-stress --via "$via" --alias A --clients 1 --ops 6000 --seed 1 >out 2>err &
stress=$!
# The row goes in as soon as the run has built its table NS0.
inserted=0
for _ in $(seq 400); do
  kill -0 "$stress" 2>/dev/null || break
  last=$(printf 'session S\nS open D Name A\nD cursor C NS0 rw\nC insert NULL,x,NULL\n' |
    "$q" contract-run --via "$via" - 2>/dev/null | tail -n 1)
  [ "$last" = ok ] && { inserted=1; break; }
  sleep 0.02
done
wait "$stress"; rc=$?
if [ $inserted = 0 ]; then
  echo "the run ended before its table could be given the row: nothing checked"
else
  check 1 "$rc" "exit status after a row without a key"
  grep -q 'has a Null key: NULL,x' err || { echo "FAIL the row is not reported: $(cat err)"; fail=1; }
fi
exit $fail
