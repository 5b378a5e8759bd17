#!/usr/bin/env bash
# Exact numerics keep their scale through expressions and aggregates: each
# query of the table prints its exact decimal answer, at the scale the
# dialect gives (a sum the operands' larger scale, a product the scales
# added, a quotient four decimals, no more than four in all), in csv and in
# columns; the same answers come through the contract in this process and
# over tcp://.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

db="$tmp/db"
"$q" sql "$db" --create -c "CREATE TABLE t (a NUMERIC(12,2), b DECIMAL(10,3), g INT)" \
  -c "INSERT INTO t VALUES (99.99, 2.125, 1), (1500.50, 0.5, 1), (200, 1.25, 2)" \
  -c "CREATE TABLE n (x NUMERIC(12,2))" -c "INSERT INTO n SELECT a * 2 FROM t WHERE g = 2 OR a < 100" \
  -c "CREATE TABLE d (x NUMERIC(5,1) DEFAULT -1.5, y NUMERIC(8,3) DEFAULT -0.125)" \
  -c "INSERT INTO d DEFAULT VALUES" >/dev/null 2>"$tmp/setup.err" ||
  { echo "FAIL setup: $(cat "$tmp/setup.err")"; exit 1; }

# query | expected csv rows (header off), ";" between rows
while IFS='|' read -r sql want; do
  [ -z "$sql" ] && continue
  got=$("$q" sql "$db" --no-header -c "$sql" 2>&1 | paste -sd ';')
  expect "$sql" "$want" "$got"
done <<'CASES'
SELECT a, a * 2, a + 0, a - b FROM t WHERE g = 1 AND a < 100|99.99,199.98,99.99,97.865
SELECT b * 2, - b, -a * 3 FROM t WHERE a < 100|4.250,-2.125,-299.97
SELECT a * b, a / 4 FROM t WHERE a > 1000|750.2500,375.1250
SELECT SUM(a), MIN(a), MAX(a), AVG(a) FROM t WHERE a < 100|99.99,99.99,99.99,99.99
SELECT SUM(a), AVG(b), SUM(a * 2), SUM(a + b) FROM t|1800.49,1.291,3600.98,1804.365
SELECT g, SUM(a), MAX(b) FROM t GROUP BY g ORDER BY g|1,1600.49,2.125;2,200.00,1.250
SELECT CASE WHEN a > 1000 THEN a ELSE 0 END, COALESCE(a, 0), NULLIF(a, 0) FROM t WHERE a > 1000|1500.50,1500.50,1500.50
SELECT CAST(a AS NUMERIC(10,3)), CAST(b AS NUMERIC(6,1)) FROM t WHERE a < 100|99.990,2.1
SELECT x FROM n ORDER BY x|199.98;400.00
SELECT x, y FROM d|-1.5,-0.125
SELECT COUNT(*) FROM t WHERE a * 2 = 199.98|1
CASES

# Printed from the exact value at the column's scale, never through a
# double: 19 significant digits, negative, zero scale, fractions that are
# not binary, in csv and in columns; a text cast to a decimal is read
# exactly too.
"$q" sql "$db" -c "CREATE TABLE w (z NUMERIC(16,0), c NUMERIC(10,4), m NUMERIC(18,2))" \
  -c "INSERT INTO w VALUES (123456789012345, 0.1234, -0.07), (-922337203685477, -0.5807, 0.3)" >/dev/null 2>&1 ||
  { echo "FAIL setup of w"; exit 1; }
while IFS='|' read -r sql want; do
  [ -z "$sql" ] && continue
  got=$("$q" sql "$db" --no-header -c "$sql" 2>&1 | paste -sd ';')
  expect "$sql" "$want" "$got"
done <<'CASES'
SELECT z + c, z - c FROM w ORDER BY z|-922337203685477.5807,-922337203685476.4193;123456789012345.1234,123456789012344.8766
SELECT z, z + m, m * 3, c + 0 FROM w ORDER BY z|-922337203685477,-922337203685476.70,0.90,-0.5807;123456789012345,123456789012344.93,-0.21,0.1234
SELECT SUM(z), SUM(c), MIN(m), MAX(z + c) FROM w|-798880414673132,-0.4573,-0.07,123456789012345.1234
SELECT CAST('99999999999999.99' AS NUMERIC(18,2)), CAST('-922337203685477.58' AS NUMERIC(18,2)), CAST(' 0.125 ' AS NUMERIC(6,3)), CAST('1e3' AS NUMERIC(8,1)) FROM w WHERE z > 0|99999999999999.99,-922337203685477.58,0.125,1000.0
CASES
got=$("$q" sql "$db" --format column -c "SELECT z + c AS s FROM w ORDER BY z" 2>&1)
expect "column format, 19 digits" "$(printf '%s\n' s --------------------- '-922337203685477.5807' ' 123456789012345.1234' '(2 rows)')" "$got"

got=$("$q" sql "$db" --format column -c "SELECT SUM(a) AS s FROM t" 2>&1)
expect "column format" "$(printf 's\n-------\n1800.49\n(1 row)')" "$got"

# Through the contract: the execution reply's dictionary carries the scale,
# and contract-run's record text prints each value at it (4.250, not 4.25).
cat >"$tmp/script" <<SCRIPT
session S timeout=5000
S open D Name Work
D exec-direct X "SELECT SUM(a) AS s, AVG(a) AS v, MAX(b) * 2 AS m FROM t"
X scan
close S
SCRIPT
fresh; cp -r "$db"/. "$tmp/work"
run local "$tmp/script" --via local: --alias "Work=$tmp/work"
serve server; run tcp "$tmp/script" --via "$via"; stop
grep -q -x -F '  1800.49,600.16,4.250' "$tmp/local" || { echo "FAIL local: $(cat "$tmp/local")"; fail=1; }
same local tcp
exit $fail
