#!/usr/bin/env bash
# bench/sql_cli_vs_sqlite.sh QRTOOL [--quick] [--rows N] [--runs N]
#
# Whole processes as a user runs them: `qrtool sql DIR -c ...` against the
# `sqlite3` shell on the same generated CSV (a table t(K, A, B, P), a unique
# key index on K), the load and five queries.  Each line:
#   scenario=NAME rows=N ours_s=X peer_s=Y ours_per_s=... peer_per_s=... ratio=R
# with the median of the runs per side, ratio = ours per second / peer per
# second (> 1: ours faster).  Both sides' answers are compared; any
# difference fails the run (exit 1).  --quick: 20,000 rows, one run (CTest).
set -euo pipefail

usage() { echo "usage: $0 QRTOOL [--quick] [--rows N] [--runs N]" >&2; exit 2; }
[ $# -ge 1 ] || usage
qrtool=$1; shift
rows=1000000 runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) rows=20000 runs=1; shift ;;
    --rows) [ $# -ge 2 ] || usage; rows=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ -x "$qrtool" ] || { echo "$0: $qrtool is no program" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "$0: the sqlite3 shell is missing (scripts/setup installs it)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
csv=$work/t.csv
# K 1..N in order, A and B repeating (B: 100 groups), P a scrambled order
# with ties broken by K.
awk -v n="$rows" 'BEGIN { print "K,A,B,P"; for (i = 1; i <= n; i++) printf "%d,%d,%d,%d\n", i, (i * 7) % 1000, i % 100, (i * 7919) % 100003 }' >"$csv"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
failed=0
report() {  # name ours_seconds peer_seconds
  awk -v name="$1" -v n="$rows" -v o="$2" -v p="$3" 'BEGIN {
    if (o <= 0) o = 1e-6; if (p <= 0) p = 1e-6;
    printf "scenario=%s rows=%d ours_s=%.4f peer_s=%.4f ours_per_s=%.3f peer_per_s=%.3f ratio=%.2f\n", name, n, o, p, 1 / o, 1 / p, p / o }'
}

# The load: table, rows, key index.
ours_db=$work/ours peer_db=$work/peer.db
load_ours() {
  rm -rf "$ours_db"
  "$qrtool" sql "$ours_db" --create -c "CREATE TABLE t (K INTEGER, A INTEGER, B INTEGER, P INTEGER)" >/dev/null
  "$qrtool" table-insert "$ours_db/t.qr1" <"$csv" >/dev/null
  "$qrtool" sql "$ours_db" -c "CREATE UNIQUE INDEX tk ON t (K)" >/dev/null
}
load_peer() {
  rm -f "$peer_db"
  sqlite3 "$peer_db" "CREATE TABLE t (K INTEGER, A INTEGER, B INTEGER, P INTEGER);" \
    ".import --csv --skip 1 $csv t" "CREATE UNIQUE INDEX tk ON t (K);"
}
o=() p=()
for ((r = 0; r < runs; r++)); do
  s=$(now); load_ours; o+=("$(awk -v a="$s" -v b="$(now)" 'BEGIN { print b - a }')")
  s=$(now); load_peer; p+=("$(awk -v a="$s" -v b="$(now)" 'BEGIN { print b - a }')")
done
report load "$(printf '%s\n' "${o[@]}" | median)" "$(printf '%s\n' "${p[@]}" | median)"
count_ours=$("$qrtool" sql "$ours_db" --no-header -c "SELECT COUNT(*) FROM t")
count_peer=$(sqlite3 "$peer_db" "SELECT COUNT(*) FROM t")
if [ "$count_ours" != "$count_peer" ]; then
  echo "load: answers differ: ours $count_ours, peer $count_peer" >&2
  failed=1
fi

# name, our statement, the peer's (TOP n is LIMIT n there).
lo=$((rows / 5)) hi=$((rows / 5 + rows / 10 - 1)) tail=$((rows - 10))
queries=(
  "range_count|SELECT COUNT(*) FROM t WHERE K BETWEEN $lo AND $hi|SELECT COUNT(*) FROM t WHERE K BETWEEN $lo AND $hi"
  "range_tail|SELECT COUNT(*), SUM(A) FROM t WHERE K > $tail OR K IN (1, 2)|SELECT COUNT(*), SUM(A) FROM t WHERE K > $tail OR K IN (1, 2)"
  "group|SELECT B, COUNT(*), SUM(A) FROM t GROUP BY B ORDER BY B|SELECT B, COUNT(*), SUM(A) FROM t GROUP BY B ORDER BY B"
  "top10|SELECT TOP 10 K, P FROM t ORDER BY P, K|SELECT K, P FROM t ORDER BY P, K LIMIT 10"
  "self_join|SELECT COUNT(*), SUM(y.A) FROM t x JOIN t y ON x.K = y.K|SELECT COUNT(*), SUM(y.A) FROM t x JOIN t y ON x.K = y.K"
)
for q in "${queries[@]}"; do
  IFS='|' read -r name ours peer <<<"$q"
  o=() p=()
  for ((r = 0; r < runs; r++)); do
    s=$(now); "$qrtool" sql "$ours_db" --no-header -c "$ours" >"$work/ours.out"; o+=("$(awk -v a="$s" -v b="$(now)" 'BEGIN { print b - a }')")
    s=$(now); sqlite3 -csv "$peer_db" "$peer" >"$work/peer.out"; p+=("$(awk -v a="$s" -v b="$(now)" 'BEGIN { print b - a }')")
  done
  report "$name" "$(printf '%s\n' "${o[@]}" | median)" "$(printf '%s\n' "${p[@]}" | median)"
  # Line ends and the shell's CSV quoting aside, the answers are the same
  # bytes.
  if ! diff <(tr -d '\r"' <"$work/ours.out") <(tr -d '\r"' <"$work/peer.out") >"$work/diff"; then
    echo "$name: answers differ (< ours, > peer):" >&2
    head -20 "$work/diff" >&2
    failed=1
  fi
done
exit $failed
