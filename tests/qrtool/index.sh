#!/usr/bin/env bash
# qrtool geometry --index prints the B*-tree page capacities for a key.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
expect() {  # EXPECTED ARGS...
  want="$1"; shift
  out=$("$q" geometry --index "$@") || { echo "FAIL geometry --index $* exit $?"; fail=1; return; }
  check "$want" "$out" "geometry --index $*"
}
expect "keysize=20 leaf=144 node=168" --keylen 20 --unique
expect "keysize=20 leaf=144 node=126" --keylen 20
expect "keysize=36 leaf=92 node=101" --keylen 33 --unique
expect "keysize=7 leaf=270 node=368" --unique --keylen 7
expect "keysize=1008 leaf=3 node=4" --keylen 1008 --unique
expect "size-code=1" --keylen 1020
expect "keysize=1020 leaf=7 node=7" --keylen 1020 --size-code 1
expect "keysize=40 leaf=681 node=629" --keylen 40 --size-code 3
out=$("$q" geometry --index --keylen 16400 2>&1)
[ $? -eq 1 ] || { echo "FAIL geometry --index of a 16400-byte key does not fail"; fail=1; }
case "$out" in *"15494 Maximum key size has been exceeded"*) ;; *) echo "FAIL geometry 16400 says: $out"; fail=1 ;; esac
for bad in "--index" "--index --keylen 0" "--index --keylen x" "--index --keylen 20 --wide" "--index --keylen" \
           "--index --keylen 20 --size-code 5" "--index --keylen 20 --engine static"; do
  "$q" geometry $bad >/dev/null 2>&1
  [ $? -eq 2 ] || { echo "FAIL geometry $bad is not a usage error"; fail=1; }
done
exit $fail
