#!/usr/bin/env bash
# A load is one transaction, however long its input: the blocks it changes
# beyond the cache must wait on disk, not in memory.  Loading four times the
# rows (a table several times the default cache) may raise the peak resident
# memory by far less than the table grows; a load that kept its changed
# blocks in memory grows by about as much as the table.
set -u
q=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")  # absolute: the check runs in a scratch folder
. "$(dirname "$0")/check.sh"
scratch
# In a sanitizer build, freed memory waits in the sanitizer's quarantine
# (256 MB by default) and would count as the program's own.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=1"
# ROWS -> rows.csv: unique keys in a scattered order, 100 bytes besides the key.
rows() {
  awk -v n="$1" 'BEGIN {
    print "K,A,B,P"
    p = sprintf("%092d", 0); gsub(/0/, "x", p)
    for (i = 1; i <= n; ++i) { k = (i * 7919) % 1000003; printf "%d,%d,%d,%s\n", k, (k * 31) % 1000, k % 10, p }
  }' > rows.csv
}
# Peak resident kilobytes of one table-insert of rows.csv into a new table;
# the table's size in kilobytes after it.
load() {
  rm -f t.qr1
  "$q" table-create t.qr1 K:Int64 A:Int32 B:Int32 P:ShortString:92 --index ByK:K:unique >/dev/null ||
    { echo "FAIL table-create"; exit 1; }
  peak=$(python3 -c '
import resource, subprocess, sys
with open("rows.csv", "rb") as f:
    r = subprocess.run([sys.argv[1], "table-insert", "t.qr1"], stdin=f, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss if r.returncode == 0 else -1)' "$q")
  [ "$peak" -gt 0 ] || { echo "FAIL table-insert of $(($(wc -l < rows.csv) - 1)) rows"; exit 1; }
  size=$(($(stat -c %s t.qr1) / 1024))
}
rows 60000
load
small_peak=$peak small_size=$size
rows 240000
load
# The larger table must outgrow the default cache (10 MB) several times over
# for the comparison to say anything.
[ "$size" -gt 30000 ] || { echo "FAIL the larger table is only $size kB"; fail=1; }
grown=$((peak - small_peak)) table_grown=$((size - small_size))
if [ $((grown * 2)) -ge "$table_grown" ]; then
  echo "FAIL peak memory grew by $grown kB (from $small_peak kB) while the table grew by $table_grown kB"
  fail=1
fi
exit $fail
