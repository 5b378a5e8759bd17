#!/usr/bin/env bash
# qrtool net-stress at 8 clients: the seeded run gives one digest in this
# process (memory:) and over tcp:// to `serve --engine memory` and `serve
# --engine server`, each with its own sessions and with one shared session,
# no mismatch and no failure anywhere.
# Operations per client: 500 by default; QR_FUZZ_SCALE=5 or more runs the
# full 5000 (the long run, minutes on a loaded machine).
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT
scale=${QR_FUZZ_SCALE:-1}
case "$scale" in '' | *[!0-9]* | 0) echo "FAIL QR_FUZZ_SCALE=$scale is no number of at least 1"; exit 1 ;; esac
ops=$((scale >= 5 ? 5000 : 500))

serve() {  # engine name
  rm -rf "$tmp/work" "$tmp/ready"; mkdir -p "$tmp/work"
  "$q" serve --engine "$1" --alias "A=$tmp/work" --port 0 --ready-file "$tmp/ready" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
  via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/ready")
}
stop() { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
run() {  # name, arguments...
  local n="$1"; shift
  timeout 900 "$q" net-stress --clients 8 --ops "$ops" --seed 11 "$@" >"$tmp/$n" 2>"$tmp/$n.err"
  local rc=$?
  [ $rc -eq 0 ] || { echo "FAIL net-stress $n: exit $rc: $(cat "$tmp/$n.err")"; fail=1; }
  grep -q "^clients=8 ops=$((8 * ops)) mismatches=0 failed=0 .*digest=[0-9A-F]\{16\}\$" "$tmp/$n" ||
    { echo "FAIL $n: $(cat "$tmp/$n")"; fail=1; }
  echo "$n $(sed 's/.*digest=//' "$tmp/$n")" >>"$tmp/digests"
}

rm -rf "$tmp/work"; mkdir -p "$tmp/work"; run memory --via memory: --alias "A=$tmp/work"
for engine in memory server; do
  serve $engine
  run "tcp-$engine" --via "$via" --alias A
  stop
  serve $engine
  run "tcp-$engine-shared" --via "$via" --alias A --share-session
  stop
  grep -q ' busy=[0-9]* digest=' "$tmp/tcp-$engine-shared" || { echo "FAIL $engine shared: no busy count"; fail=1; }
done
[ "$(cut -d' ' -f2 "$tmp/digests" | sort -u | wc -l)" -eq 1 ] || { echo "FAIL the digests differ:"; cat "$tmp/digests"; fail=1; }
exit $fail
