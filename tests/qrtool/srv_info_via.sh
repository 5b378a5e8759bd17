#!/usr/bin/env bash
# qrtool srv-info --via: the server-information plug-in asked over TCP/IP,
# shared memory and the object-interface pair answers in the form of the
# in-process command; an unreachable server is one line and exit status 1.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT

start() {  # name, serve arguments...
  local n="$1"; shift
  timeout 60 "$q" serve --port 0 --ready-file "$tmp/$n.ready" "$@" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do [ -s "$tmp/$n.ready" ] && break; sleep 0.05; done
  via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/$n.ready")
  shm=shm://$(sed -n 's/.* shm=\([^ ]*\) .*/\1/p' "$tmp/$n.ready")
}
stop() { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
expect() {  # what, want, got
  [ "$2" = "$3" ] || { echo "FAIL $1"; echo "  want: [$2]"; echo "  got:  [$3]"; fail=1; }
}
has() {  # what, line, text
  grep -qxF -- "$2" <<<"$3" || { echo "FAIL $1: no line [$2] in"; echo "$3"; fail=1; }
}
# A list's lines are two blanks in, then "ok count=N" with N the lines listed.
counted() {  # what, output of one list query
  local n; n=$(grep -c '^  ' <<<"$2")
  expect "$1: count" "ok count=$n" "$(tail -1 <<<"$2")"
}
# The queries every server answers, checked by their form.
forms() {  # what, VIA, engine's name
  local out
  out=$("$q" srv-info --via "$2" version utc guid instance 2>&1)
  expect "$1 version" "ok version=20705 text=2.07Release (Lnx)" "$(sed -n 1p <<<"$out")"
  grep -qE '^ok utc=[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} weekday=[0-6]$' <<<"$(sed -n 2p <<<"$out")" ||
    { echo "FAIL $1 utc: $out"; fail=1; }
  grep -qE '^ok guid=\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$' <<<"$(sed -n 3p <<<"$out")" ||
    { echo "FAIL $1 guid: $out"; fail=1; }
  out=$("$q" srv-info --via "$2" names stats "$3" all 2>&1)
  expect "$1 status" 0 $?
  names=$(sed -n '1,/^ok count=/p' <<<"$out")
  has "$1 names" "  $3" "$names"
  has "$1 names" "  ServerInfoPlugin" "$names"
  has "$1 names" "  ServerInfoPluginCommandHandler" "$names"
  counted "$1 names" "$names"
  stats=$(sed -n '/^ok count=/,$p' <<<"$out" | sed '1d' | sed -n '1,/^ok count=/p')
  counted "$1 stats" "$stats"
  has "$1 stats" "  Sessions" "$stats"
  all=$(sed -n '/^ok count=/,$p' <<<"$out" | sed '1d' | sed '1,/^ok count=/d')
  counted "$1 all" "$all"
  has "$1 all" "  $3" "$all"
  # A new GUID each time, the instance's for the life of the server (com:
  # starts a server of its own each time).
  local i1 i2 g1 g2
  i1=$("$q" srv-info --via "$2" instance); i2=$("$q" srv-info --via "$2" instance)
  [ "$2" = com: ] || expect "$1 instance kept" "$i1" "$i2"
  g1=$("$q" srv-info --via "$2" new-guid); g2=$("$q" srv-info --via "$2" new-guid)
  [ "$g1" != "$g2" ] || { echo "FAIL $1: the same new GUID twice"; fail=1; }
  expect "$1 unknown component" "error=8712 Could not find object." "$("$q" srv-info --via "$2" stats NoSuchThing 2>&1)"
}

mkdir -p "$tmp/w"
start server --engine server --alias "W=$tmp/w" --shm
forms "tcp, server engine" "$via" ServerEngine
forms "shm, server engine" "$shm" ServerEngine
# The server's GUID is the one serve printed, whichever way it is asked.
served_guid=$(sed -n 's/.* guid=\({[^ ]*}\) .*/\1/p' "$tmp/server.ready")
for v in "$via" "$shm"; do
  expect "$v: guid and instance name the server" "ok guid=$served_guid
ok instance=$served_guid" "$("$q" srv-info --via "$v" guid instance 2>&1)"
done
# The same engine class in process names the same statistics.
expect "statistics as in process" "$("$q" srv-info stats ServerEngine)" "$("$q" srv-info --via "$via" stats ServerEngine)"
stop

start memory --engine memory
forms "tcp, memory engine" "$via" MemoryEngine
stop

forms "com:" com: MemoryEngine

out=$("$q" srv-info --via tcp://127.0.0.1:1 version 2>"$tmp/err"); rc=$?
expect "unreachable: stdout" "" "$out"
expect "unreachable: stderr" "qrtool: srv-info: 11278 Cannot locate or connect to network server." "$(cat "$tmp/err")"
expect "unreachable: status" 1 "$rc"

for bad in "--user u version" "--via tcp://x version bogus" "--via" "--via ftp://h:1 version"; do
  # shellcheck disable=SC2086
  "$q" srv-info $bad >/dev/null 2>&1
  expect "refused: $bad" 2 $?
done

exit "$fail"
