#!/usr/bin/env bash
# The examples of docs/QRTOOL.md (lines in its code blocks that start with
# "$ ") work as printed: each exits 0 and shows no internal check text.
set -u
q="$1"
readme="$(cd "$(dirname "$0")/../.." && pwd)/docs/QRTOOL.md"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/work"
ln -s "$q" "$tmp/bin/qrtool"
export PATH="$tmp/bin:$PATH"
# The payroll examples keep their local database in the runtime folder:
# one of their own, so that parallel tests never share it.
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cd "$tmp/work"
count=0
while IFS= read -r line; do
  count=$((count + 1))
  # The bound only stops a hung example; a loaded 2-core machine with a
  # sanitizer build can take long over a slow one.
  out=$(timeout 120 bash -o pipefail -c "$line" 2>&1 </dev/null); rc=$?
  if [ "$rc" != 0 ]; then echo "FAIL [$line] exited $rc: $out"; fail=1; fi
  if echo "$out" | grep -q 'Assertion failed\|, line [0-9]'; then echo "FAIL [$line]: $out"; fail=1; fi
done < <(sed -n 's/^    \$ //p' "$readme")
[ "$count" -gt 0 ] || { echo "FAIL no examples found in $readme"; fail=1; }
exit $fail
