#!/usr/bin/env bash
# qrtool srv-stress and srv-check: eight sessions on eight threads change two
# tables with retried lock refusals, and the check agrees with the run; runs
# killed with SIGKILL at random moments leave a folder that holds every
# acknowledged commit, each commit in flight whole or not at all, and sound
# tables.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$tmp"' EXIT
cd "$tmp"

mkdir run
# A run that does not end in time is a failure, not a hang of the test run.
out=$(timeout 300 "$q" srv-stress run --sessions 8 --ops 40 --seed 7 --log run.log)
case "$out" in "ok records="*) ;; *) echo "FAIL srv-stress: $out"; fail=1 ;; esac
check "$(echo "$out" | sed 's/ commits=\([0-9]*\).*/ acknowledged=\1/')" "$("$q" srv-check run --log run.log)" \
  "the check agrees with the run"
for t in StressA StressB; do
  case "$("$q" table-verify run/$t.qr1 | tail -n 1)" in "ok records="*) ;; *) echo "FAIL table-verify $t"; fail=1 ;; esac
done

# A folder that is not there is named with the engine's reason, and nothing
# is made in its place.
for c in "srv-stress missing --sessions 2 --ops 3|the tables cannot be made" \
         "srv-check missing --log run.log|the folder cannot be opened"; do
  cmd=${c%%|*}
  out=$("$q" $cmd 2>&1); rc=$?
  check "qrtool: ${cmd%% *}: ${c#*|}: QuarlDB: The alias references a directory that does not exist. (\"missing\") [\$2722/10018]|1" \
    "$out|$rc" "$cmd"
  [ ! -e missing ] || { echo "FAIL $cmd made missing"; fail=1; }
done

# Killed at random moments, 20 times in a row on the same folder.
mkdir kill
# A run killed before it opened its log has logged nothing.
: > kill.log
runs=$((20 * ${QR_FUZZ_SCALE:-1}))
for i in $(seq 1 "$runs"); do
  "$q" srv-stress kill --sessions 8 --ops 1000 --seed "$i" --log kill.log >/dev/null 2>&1 &
  pid=$!
  sleep "0.$((RANDOM % 8 + 1))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  res=$("$q" srv-check kill --log kill.log)
  case "$res" in "ok records="*) ;; *) echo "FAIL srv-check after kill $i: $res"; fail=1; break ;; esac
  for t in StressA StressB; do
    [ -e kill/$t.qr1 ] || continue
    case "$("$q" table-verify kill/$t.qr1 | tail -n 1)" in
      "ok records="*) ;;
      *) echo "FAIL table-verify $t after kill $i: $("$q" table-verify kill/$t.qr1)"; fail=1; break 2 ;;
    esac
  done
done

exit $fail
