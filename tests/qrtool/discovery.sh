#!/usr/bin/env bash
# serve --respond-broadcasts and net-discover on the loopback network: what
# a discovery lists, and that it lists nothing when nobody answers.  The
# requests go to 127.255.255.255 only (QR_LOCAL_ADDRESSES), bounded in time.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT
export QR_LOCAL_ADDRESSES=127.0.0.1

expect() {  # expect WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || { echo "FAIL $1: expected [$2], got [$3]"; fail=1; }
}
# serve TAG ADDRESS PORT ARGS...: starts a server; sets $port and $guid.
serve() {
  local tag=$1 address=$2 p=$3
  shift 3
  timeout 60 "$q" serve --engine echo --listen "$address" --port "$p" --exit-after 50000 \
    --ready-file "$tmp/$tag.ready" "$@" >"$tmp/$tag.out" 2>&1 &
  pids+=("$!")
  for _ in $(seq 400); do [ -s "$tmp/$tag.ready" ] && break; sleep 0.05; done
  port=$(sed -n 's/^serving tcp=[0-9.]*:\([0-9]*\) .*/\1/p' "$tmp/$tag.ready")
  guid=$(sed -n 's/.* guid=\({[^}]*}\) .*/\1/p' "$tmp/$tag.ready")
}

# Two servers on one port, on two addresses: two lines, sorted by name, with
# the GUIDs their ready lines gave.  A third server without the option and a
# discovery on another port see nothing of them.
serve b 127.0.0.3 0 --name Zeta --respond-broadcasts
p=$port
guid_b=$guid
serve a 127.0.0.2 "$p" --name alpha --respond-broadcasts
guid_a=$guid
serve c 127.0.0.4 "$p" --name quiet
[ -n "$p" ] && [ -n "$guid_a" ] && [ -n "$guid_b" ] || { echo "FAIL servers did not start"; cat "$tmp"/*.out; exit 1; }
out=$("$q" net-discover --port "$p" --timeout 600)
expect "two servers" "Zeta@127.0.0.3 $guid_b 20705
alpha@127.0.0.2 $guid_a 20705" "$out"

# Nobody on this port: empty output, exit 0, after the time-out.
other=$((p == 65534 ? p - 2 : p + 2))
start=$(date +%s%N)
out=$("$q" net-discover --port "$other" --timeout 300)
rc=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
expect "nobody answers" "" "$out"
expect "nobody answers: exit" 0 "$rc"
[ "$elapsed" -ge 300 ] || { echo "FAIL nobody answers: returned after ${elapsed} ms"; fail=1; }

# Usage errors exit 2.
for args in "--port 0" "--port 65535" "--timeout x" "--via udp" "--bogus 1" "--port"; do
  # shellcheck disable=SC2086
  "$q" net-discover $args >/dev/null 2>&1
  expect "net-discover $args" 2 "$?"
done
exit $fail
