#!/usr/bin/env bash
# qrtool cpu describes the host processor as the library detected it.
set -u
q="$1"
fail=0
out=$("$q" cpu) || { echo "FAIL cpu exit $?"; exit 1; }
for key in vendor signature family model caches features processors target fill move; do
  echo "$out" | grep -q "^$key[: ]" || { echo "FAIL cpu: no $key line"; fail=1; }
done
echo "$out" | grep -Eq '^target: ([0-9]|10)$' || { echo "FAIL cpu: target not 0..10"; fail=1; }
echo "$out" | grep -Eq '^features: 0x[0-9A-F]{4} .*SSE2' || { echo "FAIL cpu: SSE2 missing"; fail=1; }
"$q" cpu extra >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL cpu with an argument is not a usage error"; fail=1; }
exit $fail
