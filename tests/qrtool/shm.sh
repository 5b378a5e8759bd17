#!/usr/bin/env bash
# serve --shm and the shm:// clients on this machine: echoes across block
# boundaries, one server per name and port, the listing of net-discover
# --via shm, a killed server and a killed client, the objects left under
# /dev/shm, and contract-run printing the same as through memory:.  Server
# names hold this shell's pid and ports are the kernel's, so parallel runs
# never meet.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
pids=()
me="shm$$"
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; wait 2>/dev/null; rm -f /dev/shm/*"$me"* 2>/dev/null; rm -rf "$tmp"' EXIT

expect() {  # expect WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || { echo "FAIL $1: expected [$2], got [$3]"; fail=1; }
}
# serve TAG NAME ARGS...: starts a server on a port of the kernel's; sets
# $pid (qrtool itself), $port, $guid and $shm (NAME@PORT).
serve() {
  local tag=$1 name=$2
  shift 2
  rm -f "$tmp/$tag.ready"
  "$q" serve --port 0 --name "$name" --shm --exit-after 60000 --ready-file "$tmp/$tag.ready" "$@" \
    >"$tmp/$tag.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 400); do [ -s "$tmp/$tag.ready" ] && break; sleep 0.05; done
  port=$(sed -n 's/^serving tcp=[0-9.]*:\([0-9]*\) .*/\1/p' "$tmp/$tag.ready")
  guid=$(sed -n 's/.* guid=\({[^}]*}\) .*/\1/p' "$tmp/$tag.ready")
  shm=$(sed -n 's/^serving tcp=[^ ]* shm=\([^ ]*\) .*/\1/p' "$tmp/$tag.ready")
}
stop() { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
# Objects of this test's servers under /dev/shm.
objects() { ls /dev/shm 2>/dev/null | grep -e "$me" -e "_${port}_" -e "Server_${pid}_" | sort; }

serve a "$me" --engine echo --respond-broadcasts
[ -n "$port" ] && [ "$shm" = "$me@$port" ] || { echo "FAIL no ready line with shm=: $(cat "$tmp/a.ready" "$tmp/a.out")"; exit 1; }
via="shm://$shm"
expect "login" "login ok server_version=20705" "$("$q" net-login --via "$via" 2>&1)"

# Bodies that fill block 1 exactly, need a second block, and span two.
for size in 65504 65505 70000; do
  head -c "$size" /dev/urandom >"$tmp/body"
  want=$(sha256sum "$tmp/body" | cut -d' ' -f1 | tr a-f A-F)
  got=$("$q" net-call --via "$via" --digest 0x1234 "@$tmp/body" 2>&1)
  expect "echo of $size bytes" "reply msgid=0x1234 error=0 length=$size sha256=$want" "$got"
done
expect "error text" 'reply msgid=0xE001 error=9999 body= text="boom"' "$("$q" net-call --via "$via" 0xE001 0f27626f6f6d 2>&1)"
expect "threads" "requests=400 errors=0 mismatches=0" "$("$q" net-call --via "$via" --threads 8 --repeat 50 0x1234 61 2>&1)"

# Nobody else may read or open what the server made.
for o in $(objects); do
  mode=$(stat -c %a "/dev/shm/$o")
  expect "mode of $o" 600 "$mode"
done
[ -n "$(objects)" ] || { echo "FAIL the server made no objects"; fail=1; }

# A second server with the same name and port (on another TCP address):
# exit 1.  Another name on that port registers next to the first.
"$q" serve --listen 127.0.0.3 --port "$port" --name "$me" --shm --engine echo --exit-after 5000 >"$tmp/twin.out" 2>&1
expect "second server: exit" 1 "$?"
grep -q '^qrtool: serve: ' "$tmp/twin.out" || { echo "FAIL second server: $(cat "$tmp/twin.out")"; fail=1; }
first_port=$port
first_pid=$pid
guid_a=$guid
serve b "${me}b" --listen 127.0.0.2 --port "$first_port" --engine echo --respond-broadcasts
pid_b=$pid
expect "discover two" "$me $guid_a 20705
${me}b $guid 20705" "$("$q" net-discover --via shm --port "$first_port" 2>&1)"
expect "discover nobody" "" "$("$q" net-discover --via shm --port 9 2>&1)"

# SIGKILL of a server: its slot is gone, a client fails at once, and a
# restart with the same name on the same port works.
serve c "${me}c" --engine echo --respond-broadcasts
port_c=$port
expect "listed" "${me}c" "$("$q" net-discover --via shm --port "$port_c" 2>&1 | cut -d' ' -f1)"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
expect "slot of a killed server" "" "$("$q" net-discover --via shm --port "$port_c" 2>&1)"
expect "client of a killed server" "qrtool: net-login: cannot connect to ${me}c@$port_c: Cannot locate or connect to network server. (11278)" \
  "$("$q" net-login --via "shm://${me}c@$port_c" 2>&1)"
serve c2 "${me}c" --port "$port_c" --engine echo --respond-broadcasts
expect "restart after a kill" "${me}c@$port_c" "$shm"
expect "login after restart" "login ok server_version=20705" "$("$q" net-login --via "shm://${me}c@$port_c" 2>&1)"
expect "listed after restart" "${me}c" "$("$q" net-discover --via shm --port "$port_c" 2>&1 | cut -d' ' -f1)"

# A normal stop leaves nothing behind.
stop "$pid"
stop "$pid_b"
stop "$first_pid"
expect "objects after a stop" "" "$(ls /dev/shm 2>/dev/null | grep -e "$me" -e "_${first_port}_" -e "_${port_c}_")"
expect "connection channels after a stop" "" \
  "$(ls /dev/shm 2>/dev/null | grep -e "Server_${first_pid}_" -e "Server_${pid}_" -e "Server_${pid_b}_")"

# SIGKILL of a client that holds a session: SessionFailed in the log within
# LostConnectionTimeout plus a second.
serve d "${me}d" --engine memory --log "$tmp/d.log" --lost-timeout 500 --watchdog 100 --allow-paths
"$q" net-call --via "shm://$shm" --repeat 100000 --pause 50 0x1234 61 >/dev/null 2>&1 &
cpid=$!
pids+=("$cpid")
for _ in $(seq 200); do grep -q 'AddSession' "$tmp/d.log" 2>/dev/null && break; sleep 0.05; done
sleep 0.2
kill -KILL "$cpid"
killed=$(date +%s%N)
wait "$cpid" 2>/dev/null
for _ in $(seq 200); do grep -qx 'SessionFailed' "$tmp/d.log" && break; sleep 0.05; done
took=$((($(date +%s%N) - killed) / 1000000))
grep -qx 'SessionFailed' "$tmp/d.log" || { echo "FAIL no SessionFailed after a killed client"; fail=1; }
# Well below the ten seconds of the default time-out, ten times what a quiet
# machine takes: a busy one does not trip it.
[ "$took" -le 6000 ] || { echo "FAIL SessionFailed after ${took} ms"; fail=1; }

# contract-run prints the same through shm:// as through memory:.
cat >"$tmp/script" <<'SCRIPT'
session S timeout=5000
S alias-add Work /mem/work
S alias-list
S open D Name Work
D build T Id:Int32 Name:ShortString:8
D exists T
D start
D level
D rollback
D rename T T2
D list
D delete Missing
D delete T2
D option-set Color blue
D option-get color
close D
close S
SCRIPT
"$q" contract-run --via memory: "$tmp/script" >"$tmp/memory.out" 2>&1
"$q" contract-run --via "shm://$shm" "$tmp/script" >"$tmp/shm.out" 2>&1
expect "contract-run shm:// as memory:" "$(cat "$tmp/memory.out")" "$(cat "$tmp/shm.out")"
grep -q 'error=' "$tmp/memory.out" || { echo "FAIL the script hit no error path"; fail=1; }
stop "$pid"

# Usage errors exit 2.
for via in "shm://" "shm://@16000" "shm://x@" "shm://x@0" "shm://x@65536" "shm://x@1a" "shm:x@1"; do
  "$q" net-login --via "$via" >/dev/null 2>&1
  expect "net-login --via $via" 2 "$?"
done
exit $fail
