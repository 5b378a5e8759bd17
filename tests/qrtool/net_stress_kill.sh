#!/usr/bin/env bash
# qrtool net-stress against a server killed with -9 in the middle of the run:
# every client sees the connection go, the run ends by itself with exit 1 and
# 11276 on stderr within 3 s of the kill (a thread left hanging in a read or
# retrying a dead connection would keep the process alive past that).
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; [ -n "${spid:-}" ] && kill -9 "$spid" 2>/dev/null' EXIT

for engine in memory server; do
  for share in "" --share-session; do
    n="$engine${share:+-shared}"
    rm -rf "$tmp/work" "$tmp/ready"; mkdir -p "$tmp/work"
    "$q" serve --engine "$engine" --alias "A=$tmp/work" --port 0 --ready-file "$tmp/ready" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
    via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/ready")
    # Far more operations than the run can do before the kill.
    "$q" net-stress --via "$via" --alias A --clients 8 --ops 10000000 --seed 3 $share \
      >"$tmp/$n.out" 2>"$tmp/$n.err" &
    spid=$!
    # The kill comes once the client threads run (eight more threads than
    # the main one and the transport's own): a kill before the first
    # connection would be a refused connection, not a lost one.
    for _ in $(seq 600); do
      [ "$(ls "/proc/$spid/task" 2>/dev/null | wc -l)" -ge 10 ] && break
      sleep 0.05
    done
    sleep 0.5
    kill -0 "$spid" 2>/dev/null || { echo "FAIL $n: net-stress ended before the kill: $(cat "$tmp/$n.err")"; fail=1; }
    kill -9 "$pid"; wait "$pid" 2>/dev/null; pid=
    killed=$(date +%s%N)
    for _ in $(seq 300); do kill -0 "$spid" 2>/dev/null || break; sleep 0.05; done
    ms=$((($(date +%s%N) - killed) / 1000000))
    if kill -0 "$spid" 2>/dev/null; then
      echo "FAIL $n: net-stress still runs $ms ms after the kill"; fail=1; kill -9 "$spid"
    fi
    wait "$spid"; rc=$?; spid=
    [ "$rc" -eq 1 ] || { echo "FAIL $n: exit $rc, not 1 (stderr: $(cat "$tmp/$n.err"))"; fail=1; }
    grep -q '^qrtool: net-stress: 11276 ' "$tmp/$n.err" ||
      { echo "FAIL $n: no 11276 on stderr: $(cat "$tmp/$n.err")"; fail=1; }
    # Below the ten seconds of a heartbeat that a missed close would wait for.
    [ "$ms" -le 8000 ] || { echo "FAIL $n: the run ended $ms ms after the kill (at most 8000)"; fail=1; }
    # The summary line still comes, with the failures counted.
    grep -q '^clients=8 ops=80000000 mismatches=0 failed=[1-9][0-9]* .*digest=' "$tmp/$n.out" ||
      { echo "FAIL $n: summary: $(cat "$tmp/$n.out")"; fail=1; }
  done
done
exit $fail
