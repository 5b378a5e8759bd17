#!/usr/bin/env bash
# qrtool net-stress: the same seeded operations give the same digest and no
# mismatch in this process (memory:, local:) and over tcp:// to serve
# --engine memory and --engine server, also with one shared session.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT

serve() {  # engine name
  rm -rf "$tmp/work" "$tmp/ready"; mkdir -p "$tmp/work"
  timeout 120 "$q" serve --engine "$1" --alias "A=$tmp/work" --port 0 --ready-file "$tmp/ready" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
  via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/ready")
}
stop() { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
run() {  # name, arguments...
  local n="$1"; shift
  timeout 120 "$q" net-stress --clients 4 --ops 300 --seed 5 "$@" >"$tmp/$n" 2>"$tmp/$n.err"
  local rc=$?
  [ $rc -eq 0 ] || { echo "FAIL net-stress $n: exit $rc: $(cat "$tmp/$n.err")"; fail=1; }
  grep -q '^clients=4 ops=1200 mismatches=0 failed=0 .*digest=[0-9A-F]\{16\}$' "$tmp/$n" ||
    { echo "FAIL $n: $(cat "$tmp/$n")"; fail=1; }
  sed 's/.*digest=//' "$tmp/$n" >>"$tmp/digests"
}

rm -rf "$tmp/work"; mkdir -p "$tmp/work"; run memory --via memory: --alias "A=$tmp/work"
rm -rf "$tmp/work"; mkdir -p "$tmp/work"; run local --via local: --alias "A=$tmp/work"
serve memory; run tcp-memory --via "$via" --alias A; run tcp-memory-shared --via "$via" --alias A --share-session; stop
serve server; run tcp-server --via "$via" --alias A; stop
grep -q ' busy=[0-9]* digest=' "$tmp/tcp-memory-shared" || { echo "FAIL shared: no busy count"; fail=1; }
[ "$(sort -u "$tmp/digests" | wc -l)" -eq 1 ] || { echo "FAIL the digests differ:"; cat "$tmp/digests"; fail=1; }
# Usage errors exit 2.
"$q" net-stress --via memory: --alias A >/dev/null 2>&1; [ $? -eq 2 ] || { echo "FAIL alias without a path"; fail=1; }
"$q" net-stress --via memory: --alias A=/m --clients 0 >/dev/null 2>&1; [ $? -eq 2 ] || { echo "FAIL 0 clients"; fail=1; }
exit $fail
