#!/usr/bin/env bash
# A served client's session ends while the task it started still runs, for
# every kind of task (pack, reindex, restructure, recover, backup, count):
# the client closes its session, or its process is killed and the server
# sees the connection go.  Each time the server keeps serving, and the table
# is whole afterwards: the task finished, or stopped and left it as it was.
# Rounds of such endings run in one server, so an object freed twice or used
# after its session went shows under the sanitizers.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

rows=${QR_HANGUP_ROWS:-4000}
rounds=${QR_HANGUP_ROUNDS:-2}

# Big (Id, Name, Body) with a BLOB in every record, enough records that a
# task over it still runs when its session ends.
mkdir -p "$tmp/work"
"$q" table-create "$tmp/work/Big.qr1" Id:Int32 Name:ShortString:40 Body:Blob --index ById:Id:unique \
  --index ByName:Name >/dev/null || { echo "FAIL table-create"; exit 1; }
body=$(printf 'b%.0s' $(seq 300))
seq "$rows" | awk -v b="$body" 'BEGIN { print "Id,Name,Body" } { print $1 ",name" ($1 % 97) "," b $1 }' |
  "$q" table-insert "$tmp/work/Big.qr1" >/dev/null || { echo "FAIL table-insert"; exit 1; }
mkdir -p "$tmp/backups"
# The server of every round (serve in contract_run_lib.sh stops a server
# after two minutes; these rounds take longer under the sanitizers).
# Backups go to a folder of their own each time, opened by its path.
timeout 1800 "$q" serve --engine server --alias "Work=$tmp/work" --allow-paths --port 0 \
  --ready-file "$tmp/ready" >/dev/null 2>"$tmp/serve.err" &
pid=$!
for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/ready")

opening() { printf 'session S\nS open D Name Work\n'; }
# The lines that start task K on Big, per kind; a backup goes to folder $2.
start() {
  case $1 in
    pack) echo 'D pack Big K' ;;
    reindex) echo 'D reindex Big ByName K' ;;
    restructure) echo 'D restructure Big K Id:Int32 Name:ShortString:40 Body:Blob --index ById:Id:unique --index ByName:Name' ;;
    recover) echo 'D recover Big K' ;;
    backup) mkdir -p "$2" && printf 'S open B Path %s\nD backup Big B K\n' "$2" ;;
    count) printf 'D cursor C Big\nC filter Name = name5\nC count-async 3 K\n' ;;
  esac
}
# Whole: once the task and its session are over (nothing else holds the
# table open), the table holds every record, whatever became of the task.
# Waited for: a killed client's session may end a while after its
# connection.
whole() {
  local got
  for _ in $(seq 240); do
    got=$(printf 'session S\nS open D Name Work\nD cursor C Big rw excl\nC count\n' |
      timeout 120 "$q" contract-run --via "$via" - 2>&1 | tail -n 1)
    [ "$got" = "ok count=$rows" ] && break
    kill -0 "$pid" 2>/dev/null || break  # the server is gone: nothing to wait for
    sleep 0.5
  done
  check "ok count=$rows" "$got" "$1: Big holds every record"
}

for round in $(seq "$rounds"); do
  for kind in pack reindex restructure recover backup count; do
    kill -0 "$pid" 2>/dev/null || break 2
    # The session closed by the client right after the start.
    got=$({ opening; start $kind "$tmp/backups/$round-closed"; echo 'close S'; echo 'echo closed'; } |
      timeout 120 "$q" contract-run --via "$via" - 2>&1)
    check "closed" "$(printf '%s\n' "$got" | grep -v '^ok' | tr '\n' ' ' | sed 's/ $//')" \
      "round $round, $kind: started, then close S under the task"
    whole "round $round, $kind closed"
    # The client killed while the task runs: its connection goes.
    { opening; start $kind "$tmp/backups/$round-killed"; echo 'echo started'; echo 'sleep 60000'; } >"$tmp/script"
    "$q" contract-run --via "$via" "$tmp/script" >"$tmp/out" 2>&1 &
    client=$!
    for _ in $(seq 1200); do grep -q '^started' "$tmp/out" && break; sleep 0.05; done
    check "" "$(grep -v '^ok\|^started' "$tmp/out")" "round $round, $kind: the task started"
    kill -KILL "$client" 2>/dev/null
    wait "$client" 2>/dev/null
    got=$(timeout 60 "$q" net-login --via "$via" 2>&1)
    check "login ok server_version=20705" "$got" "round $round, $kind: the server answers after a killed client"
    whole "round $round, $kind killed"
  done
done
kill -0 "$pid" 2>/dev/null || { echo "FAIL the server ended: $(cat "$tmp/serve.err")"; fail=1; }
stop
got=$("$q" table-verify "$tmp/work/Big.qr1" 2>&1 | tail -n 1 | sed 's/ blocks=.*//')
check "ok" "${got%% *}" "Big verifies after the rounds ($got)"
exit $fail
