#!/usr/bin/env bash
# net-login and net-call against `serve --engine echo` and small fake
# servers: the lines they print, the failures they report, and what happens
# to a client or server that dies, stops or loses its network.  Everything
# runs on 127.0.0.1 (or the loopback of a namespace of its own), bounded in
# time.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# serve ... : starts a server, sets $port, $spid and $server; $1 names its files.
serve() {
  local tag=$1
  shift
  timeout 120 "$q" serve --engine echo --port 0 --exit-after 110000 --ready-file "$tmp/$tag.ready" --stats "$tmp/$tag.stats" "$@" \
    >"$tmp/$tag.out" 2>&1 &
  spid=$!
  pids+=("$spid")
  # (Up to 30 s: a loaded 2-core machine can be slow to start it.)
  for _ in $(seq 600); do [ -s "$tmp/$tag.ready" ] && [ -s "$tmp/$tag.stats" ] && break; sleep 0.05; done
  port=$(sed -n 's/^serving tcp=127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/$tag.ready")
  server=$(sed -n 's/.* pid=\([0-9]*\)$/\1/p' "$tmp/$tag.ready")  # qrtool itself, not timeout
  pids+=("$server")
}
# wait_line FILE LINE: waits (at most 20 s, the machine may be busy) until
# FILE holds LINE; false when it never did.
wait_line() {
  for _ in $(seq 1000); do grep -qx "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  return 1
}
expect() {  # expect WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || { echo "FAIL $1: expected [$2], got [$3]"; fail=1; }
}
# A fake server in Python: $1 is the behaviour; sets $fakeport.
fake() {
  rm -f "$tmp/fake.port"
  python3 -u - "$1" >"$tmp/fake.port" 2>/dev/null <<'EOF' &
import socket, struct, sys, threading, time
mode = sys.argv[1]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
def read(c, n):
    b = b""
    while len(b) < n:
        x = c.recv(n - len(b))
        if not x:
            raise EOFError
        b += x
    return b
def frame(c):
    h = read(c, 32)
    total = struct.unpack_from("<I", h, 16)[0]
    return h, read(c, total - 32)
def send(c, target, session, msgid, kind, error=0, body=b""):
    c.sendall(struct.pack("<IIBbBBIIIHBBI", target, session, 1, 0, 0, 0, msgid, 32 + len(body), 0, error, kind, 0, 0) + body)
def serve(c):
    try:
        while True:
            h, body = frame(c)
            kind, msgid, session = h[26], struct.unpack_from("<I", h, 12)[0], struct.unpack_from("<I", h, 4)[0]
            if kind == 10:
                send(c, 77, 0, 0, 11, body=struct.pack("<I", 1234))
            elif kind == 12:
                send(c, 77, 0, 0, 11)
            elif kind == 20:
                send(c, 77, 5, 1, 21, body=struct.pack("<II", 5, 20705))
            elif kind == 1:
                send(c, 77, session, msgid, 255, error=12039)
    except (EOFError, OSError):
        c.close()
deadline = time.time() + 60
s.settimeout(60)
while time.time() < deadline:
    c, _ = s.accept()
    if mode == "silent":
        time.sleep(30)
        continue
    # A client whose heartbeat holds its first connection logs in on a
    # second one, attached to the first (kind 12, answered as a connect).
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
  pids+=($!)
  for _ in $(seq 600); do [ -s "$tmp/fake.port" ] && break; sleep 0.05; done
  fakeport=$(cat "$tmp/fake.port")
}

serve a
via="tcp://127.0.0.1:$port"

# ---- net-login ----
expect "net-login" "login ok server_version=20705" "$("$q" net-login --via "$via" 2>&1)"
err=$("$q" net-login --via "$via" --user refuse 2>&1 >/dev/null)
rc=$?
expect "net-login refused exit" 1 $rc
expect "net-login refused" "qrtool: net-login: 10036 Unknown user name or password." "$err"
# What starting the program costs on this machine now (it is shared): the
# bounds below are on top of it, measured again beside every attempt.  A
# loaded machine can stall any one run for a while; a client that really
# waits too long does so every time, so a bound holds when one of three
# attempts meets it.
startup_ms() {
  local s
  s=$(now_ms)
  "$q" net-login --bogus 1 >/dev/null 2>&1
  echo $(($(now_ms) - s))
}
# A port bound by a socket that never listens: connecting is refused, and no
# other test's server can be given the port while this one holds it.
rm -f "$tmp/closed.port"
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1], flush=True); time.sleep(120)' \
  >"$tmp/closed.port" 2>/dev/null &
holder=$!
pids+=("$holder")
for _ in $(seq 600); do [ -s "$tmp/closed.port" ] && break; sleep 0.05; done
closed=$(cat "$tmp/closed.port")
# A port nobody listens on: at once, not after the connect time-out (20 s here).
for attempt in 1 2 3; do
  base=$(startup_ms)
  start=$(now_ms)
  err=$("$q" net-login --via "tcp://127.0.0.1:$closed" --timeout 20000 2>&1 >/dev/null)
  rc=$?
  ms=$(($(now_ms) - start))
  [ $ms -lt $((base + 1000)) ] && break
done
expect "net-login closed port exit" 1 $rc
expect "net-login closed port" "qrtool: net-login: cannot connect to 127.0.0.1:$closed: Connection refused (11278)" "$err"
[ $ms -lt $((base + 1000)) ] || { echo "FAIL net-login on a closed port took $ms ms (start-up $base ms)"; fail=1; }
kill "$holder" 2>/dev/null
# A server that accepts and never answers: 11278 within Timeout + 1 s.
fake silent
for attempt in 1 2 3; do
  base=$(startup_ms)
  start=$(now_ms)
  err=$("$q" net-login --via "tcp://127.0.0.1:$fakeport" --timeout 500 2>&1 >/dev/null)
  ms=$(($(now_ms) - start))
  [ $ms -lt $((base + 1500)) ] && break
done
expect "net-login silent server" "qrtool: net-login: cannot connect to 127.0.0.1:$fakeport: Cannot locate or connect to network server. (11278)" "$err"
[ $ms -lt $((base + 1500)) ] || { echo "FAIL net-login on a silent server took $ms ms (start-up $base ms)"; fail=1; }
for bad in "" "--via http://x:1" "--via tcp://127.0.0.1:0" "--via tcp://127.0.0.1:1 --bogus 1" \
           "--via tcp://127.0.0.1:1 --timeout x"; do
  "$q" net-login $bad >/dev/null 2>&1
  expect "net-login $bad exit" 2 $?
done

# ---- net-call ----
expect "echo" "reply msgid=0x1234 error=0 body=616263" "$("$q" net-call --via "$via" 0x1234 616263)"
expect "error text" 'reply msgid=0xE001 error=9999 body= text="boom"' "$("$q" net-call --via "$via" 0xE001 0f27626f6f6d)"
expect "no answer" "reply msgid=0xE002 error=15522 body=" "$("$q" net-call --via "$via" 0xE002)"
expect "callback" "reply msgid=0xE006 error=0 body=6869" "$("$q" net-call --via "$via" --callbacks 1 0xE006 6869)"
expect "no callback" "reply msgid=0xE006 error=11276 body=" "$("$q" net-call --via "$via" 0xE006 6869)"
expect "post" "posted msgid=0x0007" "$("$q" net-call --via "$via" --post 7 6869)"
head -c 70000 /dev/urandom >"$tmp/body"
sum=$(sha256sum "$tmp/body" | cut -c1-64 | tr a-f A-F)
expect "digest" "reply msgid=0x1234 error=0 length=70000 sha256=$sum" \
  "$("$q" net-call --via "$via" --digest 0x1234 "@$tmp/body")"
expect "threads" "requests=8000 errors=0 mismatches=0" "$("$q" net-call --via "$via" --threads 16 --repeat 500 1 00ff)"
# A post before each request on the same connection does not wait for a
# delayed acknowledgement (about 40 ms a round with Nagle's algorithm, 4 s
# for the 100 rounds): compared with the same rounds without the posts.
for attempt in 1 2 3; do
  start=$(now_ms)
  expect "requests" "requests=100 errors=0 mismatches=0" "$("$q" net-call --via "$via" --repeat 100 1 00ff)"
  plain=$(($(now_ms) - start))
  start=$(now_ms)
  expect "post-before" "requests=100 errors=0 mismatches=0" "$("$q" net-call --via "$via" --repeat 100 --post-before 1 00ff)"
  ms=$(($(now_ms) - start))
  [ $ms -lt $((plain + 2000)) ] && break
done
[ $ms -lt $((plain + 2000)) ] || { echo "FAIL 100 post-then-request rounds took $ms ms, $plain ms without the posts"; fail=1; }
err=$("$q" net-call --via "$via" --user refuse 1 2>&1 >/dev/null)
expect "net-call refused exit" 1 $?
expect "net-call refused" "qrtool: net-call: 10036 Unknown user name or password." "$err"
for bad in "--via $via" "--via $via --post --post-before 1" "--via $via --post --repeat 2 1" "--via $via 1 zz" \
           "--via $via 0x123456789 00" "--via $via --threads 0 1" "--via $via 1 @$tmp/nosuch"; do
  "$q" net-call $bad >/dev/null 2>&1
  expect "net-call $bad exit" 2 $?
done
# A server answering kind 255.
fake kind255
expect "kind 255" "reply msgid=0x1234 error=11276 body=" "$("$q" net-call --via "tcp://127.0.0.1:$fakeport" 0x1234 00)"

# ---- a server killed during a run ----
serve k
start=$(now_ms)
"$q" net-call --via "tcp://127.0.0.1:$port" --threads 16 --repeat 100000 1 00 >"$tmp/k.out" 2>"$tmp/k.err" &
cpid=$!
pids+=("$cpid")
# Killed once the client is logged in and its threads are sending.
wait_line "$tmp/k.stats" 'transport.Open Sessions: 1' || { echo "FAIL killed server: the client never logged in"; fail=1; }
sleep 0.3
kill -KILL "$server"
killed=$(now_ms)
wait "$cpid"
rc=$?
ms=$(($(now_ms) - killed))
expect "killed server: exit" 1 $rc
grep -q '^qrtool: net-call: 11276 Lost communication with network server\.$' "$tmp/k.err" ||
  { echo "FAIL killed server: $(cat "$tmp/k.err")"; fail=1; }
# A client that missed the close would wait for its heartbeat (10 s); the
# rest of the bound is for sixteen threads ending on a loaded machine.
[ $ms -lt 8000 ] || { echo "FAIL killed server: net-call ended after $ms ms"; fail=1; }

# ---- a client stopped for longer than twice its heartbeat ----
serve s --watchdog 50 --lost-timeout 500
# The pause is long enough for this shell, slow on a loaded machine, to see
# the login and stop the client before its second request.
"$q" net-call --via "tcp://127.0.0.1:$port" --heartbeat 200 --repeat 2 --pause 8000 1 00 >"$tmp/s.out" 2>"$tmp/s.err" &
cpid=$!
pids+=("$cpid")
wait_line "$tmp/s.stats" 'transport.Open Sessions: 1' || { echo "FAIL stopped client: it never logged in"; fail=1; }
sleep 0.1
# Keep-alive on both ends of the connection.  A socket dump taken while
# other tests open and close sockets can miss an entry: looked at again.
for _ in $(seq 20); do
  timers=$(ss -tnoH state established "( sport = :$port or dport = :$port )" 2>/dev/null | grep -c 'timer:(keepalive')
  [ "$timers" -ge 2 ] && break
  sleep 0.05
done
[ "$timers" -ge 2 ] || { echo "FAIL keep-alive timers on both ends: $(ss -tnoH "( sport = :$port or dport = :$port )")"; fail=1; }
kill -STOP "$cpid"
wait_line "$tmp/s.stats" 'transport.Open Sessions: 0' || { echo "FAIL stopped client still open"; fail=1; }
kill -CONT "$cpid"
wait "$cpid"
expect "stopped client: exit" 1 $?
expect "stopped client" "requests=2 errors=1 mismatches=0" "$(cat "$tmp/s.out")"
grep -q '^qrtool: net-call: 11276 ' "$tmp/s.err" || { echo "FAIL stopped client: $(cat "$tmp/s.err")"; fail=1; }

# ---- a client killed while logged in: its session is freed ----
"$q" net-call --via "tcp://127.0.0.1:$port" --heartbeat 0 --repeat 2 --pause 20000 1 00 >/dev/null 2>&1 &
cpid=$!
pids+=("$cpid")
wait_line "$tmp/s.stats" 'transport.Open Sessions: 1' || { echo "FAIL killed client: it never logged in"; fail=1; }
kill -KILL "$cpid"
start=$(now_ms)
wait_line "$tmp/s.stats" 'transport.Open Sessions: 0' || { echo "FAIL killed client's session still open"; fail=1; }

# ---- half-open: the network goes away under a logged-in client ----
# In a user and network namespace of its own, with keep-alive and the user
# time-out shortened: the next request ends with 11276 within the user
# time-out plus 2 s, and the server frees the session.
if unshare -rn true 2>/dev/null; then
  QR_TCP_KEEPALIVE=1,1,2 QR_TCP_USER_TIMEOUT=1500 unshare -rn bash -c '
    q=$1; tmp=$2
    ip link set lo up
    "$q" serve --engine echo --port 0 --watchdog 100 --lost-timeout 500 --ready-file "$tmp/h.ready" \
      --stats "$tmp/h.stats" --exit-after 30000 >/dev/null 2>&1 &
    for _ in $(seq 400); do [ -s "$tmp/h.ready" ] && break; sleep 0.05; done
    port=$(sed -n "s/^serving tcp=127\.0\.0\.1:\([0-9]*\) .*/\1/p" "$tmp/h.ready")
    "$q" net-call --via "tcp://127.0.0.1:$port" --heartbeat 0 --repeat 2 --pause 1000 1 00 >"$tmp/h.out" 2>"$tmp/h.err" &
    cpid=$!
    for _ in $(seq 1000); do grep -qx "transport.Open Sessions: 1" "$tmp/h.stats" && break; sleep 0.02; done
    ip link set lo down
    start=$(($(date +%s%N) / 1000000))
    wait $cpid
    echo "rc=$? ms=$(( $(date +%s%N) / 1000000 - start ))" >"$tmp/h.rc"
    for _ in $(seq 200); do grep -qx "transport.Open Sessions: 0" "$tmp/h.stats" && break; sleep 0.05; done
    grep -qx "transport.Open Sessions: 0" "$tmp/h.stats" && echo freed >>"$tmp/h.rc"
    kill %1
  ' _ "$q" "$tmp"
  rc=$(sed -n 's/^rc=\([0-9]*\) .*/\1/p' "$tmp/h.rc" 2>/dev/null)
  ms=$(sed -n 's/.* ms=\([0-9]*\)$/\1/p' "$tmp/h.rc" 2>/dev/null)
  expect "half-open: exit" 1 "$rc"
  grep -q '^qrtool: net-call: 11276 ' "$tmp/h.err" 2>/dev/null || { echo "FAIL half-open: $(cat "$tmp/h.err" 2>/dev/null)"; fail=1; }
  [ -n "$ms" ] && [ "$ms" -lt $((1000 + 1500 + 2000 + base)) ] || { echo "FAIL half-open: ended after ${ms:-?} ms"; fail=1; }
  grep -qx freed "$tmp/h.rc" 2>/dev/null || { echo "FAIL half-open: the server kept the session"; fail=1; }
else
  echo "skip half-open: no user and network namespaces here"
fi

[ $fail -eq 0 ] && echo "net: all checks passed"
exit $fail
