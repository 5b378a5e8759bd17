#!/usr/bin/env bash
# qrtool serve answers on the address it prints and stops cleanly; a port in
# use is the 10048 line; login-block makes and checks the login block.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT

out=$(timeout 20 "$q" serve --engine echo --port 0 --exit-after 200)
rc=$?
[ $rc -eq 0 ] || { echo "FAIL serve --exit-after exit $rc"; fail=1; }
echo "$out" | head -1 | grep -Eq '^serving tcp=127\.0\.0\.1:[0-9]+ name=QuarlDB engine=echo guid=\{[0-9A-F-]{36}\} version=20705 pid=[0-9]+$' ||
  { echo "FAIL serve ready line: $out"; fail=1; }
[ "$(echo "$out" | tail -1)" = stopped ] || { echo "FAIL serve: no stopped line: $out"; fail=1; }

timeout 120 "$q" serve --engine echo --port 0 --name Test --stats "$tmp/stats" --ready-file "$tmp/ready" >"$tmp/out" &
pid=$!
for _ in $(seq 400); do [ -s "$tmp/ready" ] && [ -s "$tmp/stats" ] && break; sleep 0.05; done
grep -q ' name=Test ' "$tmp/ready" || { echo "FAIL serve --ready-file: $(cat "$tmp/ready")"; fail=1; }
grep -qx 'transport.Open Sessions: 0' "$tmp/stats" || { echo "FAIL serve --stats: $(cat "$tmp/stats")"; fail=1; }
port=$(sed -n 's/^serving tcp=127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/ready")
err=$(timeout 20 "$q" serve --engine echo --port "$port" 2>&1 >/dev/null)
rc=$?
[ $rc -eq 1 ] || { echo "FAIL serve on a port in use exit $rc"; fail=1; }
[ "$err" = "qrtool: serve: 10048 Address already in use (127.0.0.1:$port)" ] ||
  { echo "FAIL serve on a port in use: [$err]"; fail=1; }
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ $rc -eq 0 ] || { echo "FAIL serve SIGTERM exit $rc"; fail=1; }
[ "$(tail -1 "$tmp/out")" = stopped ] || { echo "FAIL serve SIGTERM: no stopped line"; fail=1; }

# A logged-in client killed with SIGKILL: its session ends within the lost
# connection timeout plus a watchdog interval (the stats file is rewritten
# every 100 ms).
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
# header: target session version priority flags reserved msgid size blocks error(16) kind compress uncompressed
frame_header() { printf '%s%s\\x01\\x00\\x00\\x00%s%s%s\\x00\\x00\\x%02x\\x00%s' "$(le32 "$1")" "$(le32 0)" "$(le32 "$2")" "$(le32 "$3")" "$(le32 0)" "$4" "$(le32 0)"; }
timeout 120 "$q" serve --engine echo --port 0 --watchdog 100 --lost-timeout 500 --stats "$tmp/stats2" --ready-file "$tmp/ready2" >/dev/null &
pid=$!
for _ in $(seq 400); do [ -s "$tmp/ready2" ] && [ -s "$tmp/stats2" ] && break; sleep 0.05; done
port=$(sed -n 's/^serving tcp=127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/ready2")
block=$("$q" login-block --user alice --password pw --timeout 5000)
# The connect frame is made before the socket is opened: a connection that
# has not connected a client transport within the lost-connection timeout
# (500 ms here) is closed, and a busy machine can take that long to start
# the subshells that make it.
connect_frame="$(frame_header 0 0 36 10)$(le32 0)"
login_body=$(echo "$block" | sed 's/../\\x&/g')
(
  exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
  printf "$connect_frame" >&3
  reply=($(head -c 32 <&3 | od -An -tu4 -w32))  # target session ... msgid size
  [ "${#reply[@]}" -eq 8 ] || exit 1
  head -c $((reply[4] - 32)) <&3 >/dev/null
  printf "$(frame_header "${reply[0]}" 1 568 20)$login_body" >&3
  reply=($(head -c 32 <&3 | od -An -tu2 -w32))  # the error code is the 13th 16-bit word
  [ "${#reply[@]}" -eq 16 ] && [ "${reply[12]}" -eq 0 ] || exit 1
  echo in >"$tmp/client"
  exec sleep 30
) &
client=$!
# (Up to 20 s for the login: a shared machine can be slow to start a shell.)
for _ in $(seq 400); do [ -s "$tmp/client" ] && grep -qx 'transport.Open Sessions: 1' "$tmp/stats2" && break; sleep 0.05; done
grep -qx 'transport.Open Sessions: 1' "$tmp/stats2" || { echo "FAIL the killed client did not log in: $(cat "$tmp/stats2")"; fail=1; }
kill -KILL "$client"
wait "$client" 2>/dev/null
start=$(date +%s%N)
# Half the default lost-connection timeout: a server that ignored 500 ms
# still fails, one delayed by a loaded machine does not.
for _ in $(seq 100); do grep -qx 'transport.Open Sessions: 0' "$tmp/stats2" && break; sleep 0.05; done
ms=$((($(date +%s%N) - start) / 1000000))
grep -qx 'transport.Open Sessions: 0' "$tmp/stats2" ||
  { echo "FAIL session of a killed client still open after ${ms} ms: $(cat "$tmp/stats2")"; fail=1; }
kill -TERM "$pid"
wait "$pid"
pid=

for bad in "--engine server --user =b" "--engine memory --alias =x" "--engine nosuch" "" "--engine echo --port 70000" \
           "--engine echo --port 0 --listen 127.0.0.1,127.0.0.2" "--engine echo --user a=b" "--engine echo --allow-paths" \
           "--engine server --max-sessions 0" "--engine server --max-sessions 8,4" "--engine server --max-sessions 8," \
           "--engine echo --max-frame 100" "--engine echo --bogus 1"; do
  timeout 20 "$q" serve $bad >/dev/null 2>&1
  rc=$?
  [ $rc -eq 2 ] || { echo "FAIL serve $bad: exit $rc, expected 2"; fail=1; }
done

iv=$("$q" login-block --user alice --password pw --timeout 5000 --iv 0102030405060708 | cut -c1041-1056)
[ "$iv" = 0102030405060708 ] || { echo "FAIL login-block --iv: $iv"; fail=1; }
block=$("$q" login-block --user alice --password pw --timeout 5000)
[ ${#block} -eq 1072 ] || { echo "FAIL login-block length ${#block}"; fail=1; }
echo "$block" | grep -Eq '^[0-9A-F]+$' || { echo "FAIL login-block is not upper-case hex"; fail=1; }
out=$("$q" login-block --decode "$block")
[ "$out" = "user=alice password=pw timeout=5000 client_version=20705 check=ok" ] ||
  { echo "FAIL login-block --decode: $out"; fail=1; }
damaged="${block:0:600}$( [ "${block:600:1}" = 0 ] && echo 1 || echo 0)${block:601}"
out=$("$q" login-block --decode "$damaged")
rc=$?
[ $rc -eq 1 ] && [ "${out##* }" = check=bad ] || { echo "FAIL login-block --decode of a damaged block: $rc $out"; fail=1; }
"$q" login-block --decode 00 >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL login-block --decode of a short block is not a usage error"; fail=1; }
exit $fail
