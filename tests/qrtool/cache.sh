#!/usr/bin/env bash
# qrtool cache-limits prints the cache limit the buffer manager settles on.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
expect() {  # MAXRAM PHYS LIMIT PER_CLASS
  out=$("$q" cache-limits --maxram "$1" --phys "$2") || { echo "FAIL cache-limits $1 $2 exit $?"; fail=1; return; }
  check "$(printf 'limit_mb=%s\nrecently=%s\nfrequently=%s' "$3" "$4" "$4")" "$out" "cache-limits $1 $2"
}
expect 4000 8589934592 1536 196608
expect 4000 1073741824 819 104832
expect 10 8589934592 10 1280
expect 1 8589934592 1 128
expect 100 104857600 80 10240
for bad in "--maxram 10" "--maxram 10 --maxram 20" "--maxram 10 --phys 0" "--maxram -1 --phys 1" "--size 1 --phys 1"; do
  "$q" cache-limits $bad >/dev/null 2>&1
  [ $? -eq 2 ] || { echo "FAIL cache-limits $bad is not a usage error"; fail=1; }
done
"$q" cache-limits --maxram x --phys 1 >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL cache-limits with a bad number is not a usage error"; fail=1; }
exit $fail
