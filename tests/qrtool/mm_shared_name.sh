#!/usr/bin/env bash
# QR_MM=engine: the engine's memory manager publishes its table under a name
# in /dev/shm while the process lives; the name goes when the process ends,
# whether it ends by itself or is asked to stop.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
[ -d /dev/shm ] || { echo "no /dev/shm here: nothing to check"; exit 0; }
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT

# The name of process $1's table: its id's four bytes in hex, lowest first.
shared() { printf '/dev/shm/__QuarlMM4__%02X%02X%02X%02X' $(($1 & 255)) $((($1 >> 8) & 255)) \
  $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }

QR_MM=engine "$q" serve --engine memory --port 0 --ready-file "$tmp/ready" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
there=no; [ -e "$(shared $pid)" ] && there=yes
kill -TERM "$pid"; wait "$pid"; rc=$?
left=no; [ -e "$(shared $pid)" ] && left=yes
check "yes|0|no" "$there|$rc|$left" "a server's table name while it serves, and after it stopped"
pid=

QR_MM=engine "$q" sql db --create -c "CREATE TABLE t (a INT)" >/dev/null 2>&1 &
p=$!
wait "$p"; rc=$?
left=no; [ -e "$(shared $p)" ] && left=yes
check "0|no" "$rc|$left" "the table name of a run that ended"
exit $fail
