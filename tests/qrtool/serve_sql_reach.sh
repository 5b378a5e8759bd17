#!/usr/bin/env bash
# What a client of qrtool serve reaches through SQL text: every way a
# statement names a place (a qualified table name, a quoted name holding ..
# or /, SELECT ... INTO, CREATE TABLE ... AS, the meta-tables, stored
# routines) reaches only the folders of the session's aliases.  The server's
# working folder, the folders in it, the folder above it and any absolute
# path stay untouched; the aliases' own names keep working, and "#SCHEMAS"
# shows a served client its aliases by name only.  Also: a session that
# named a second database ends cleanly, again and again.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

top="$tmp/top"
cwd="$top/cwd"
mkdir -p "$cwd/work" "$cwd/two" "$cwd/other" "$top/out"
# A table in a folder no alias names, and one outside the working folder.
"$q" table-create "$cwd/other/secret.qr1" Id:Int32 >/dev/null
"$q" table-create "$top/out/victim.qr1" Id:Int32 >/dev/null
# Everything outside the aliases' folders, and the two tables' bytes.
listing() {
  (cd "$top" && find . -path ./cwd/work -prune -o -path ./cwd/two -prune -o -print | sort &&
    cat "$cwd/other/secret.qr1" "$top/out/victim.qr1" | cksum)
}
before=$(listing)

rm -f "$tmp/ready"
(cd "$cwd" && exec timeout 120 "$q" serve --engine server --alias "Work=$cwd/work" --alias "Two=$cwd/two" --port 0 \
  --ready-file "$tmp/ready" >/dev/null 2>"$tmp/serve.err") &
pid=$!
for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/ready")

# The tables the allowed statements use, made through the aliases.
cat >"$tmp/setup.in" <<SCRIPT
session S
S open D Name Work
D exec-direct A "CREATE TABLE t (id INT)"
D exec-direct B "INSERT INTO t VALUES (1)"
S open E Name Two
E exec-direct C "CREATE TABLE o (id INT)"
SCRIPT
run setup "$tmp/setup.in" --via "$via"
expect "the tables through the aliases" "ok
ok path=$cwd/work/
ok stage=4 cursor=0
ok stage=4 cursor=0
ok path=$cwd/two/
ok stage=4 cursor=0" "$(cat "$tmp/setup")"
before_aliases=$(cd "$cwd" && find work two | sort)

# WHAT|STATEMENT: each one refused with the code of a folder out of reach.
out_of_reach='the folder above|SELECT * FROM "..".x
the folder above, a table made|CREATE TABLE "..".x (id INT)
the working folder|SELECT * FROM ".".x
the working folder, a table made|CREATE TABLE ".".x (id INT)
a folder in the working folder|SELECT * FROM other.secret
a folder in the working folder, quoted|SELECT COUNT(*) FROM "other".secret
a folder in the working folder, dropped|DROP TABLE other.secret
a folder in the working folder, written|INSERT INTO other.secret VALUES (2)
a folder in the working folder, changed|UPDATE other.secret SET Id = 3
a folder in the working folder, emptied|DELETE FROM other.secret
a folder in the working folder, altered|ALTER TABLE other.secret ADD COLUMN v INT
a folder in the working folder, indexed|CREATE INDEX i ON other.secret (Id)
SELECT INTO|SELECT * INTO "..".copy FROM t
CREATE TABLE AS|CREATE TABLE "..".copy AS (SELECT * FROM t) WITH DATA
meta-table of tables|SELECT * FROM "..".#TABLES
meta-table of files|SELECT * FROM other.#FILES
stored procedure made|CREATE PROCEDURE "..".p() BEGIN DECLARE v INT; END
stored procedure called|CALL "..".p()'
script="session S
S open D Name Work"
n=0
while IFS='|' read -r what sql; do
  n=$((n + 1))
  script+=$'\n'"D exec-direct X$n \"${sql//\"/\\\"}\""
done <<<"$out_of_reach"
printf '%s\n' "$script" >"$tmp/reach.in"
run reach "$tmp/reach.in" --via "$via"
i=0
while IFS='|' read -r what sql; do
  i=$((i + 1))
  got=$(sed -n "$((i + 2))p" "$tmp/reach")
  case "$got" in
    "error=10018 The alias references a directory that does not exist.") ;;
    *) echo "FAIL $what ($sql): $got"; fail=1 ;;
  esac
done <<<"$out_of_reach"
# Names holding a slash (a path, or a table name with one) are no names:
# refused, nowhere anything made.
cat >"$tmp/names.in" <<SCRIPT
session S
S open D Name Work
D exec-direct A "SELECT * FROM \"$top/out\".victim"
D exec-direct B "DROP TABLE \"$cwd/work/../../out\".victim"
D exec-direct C "CREATE TABLE \"$top/out\".made (id INT)"
D exec-direct E "SELECT * INTO \"$top/out\".copy FROM t"
D exec-direct F "SELECT * FROM \"../out/victim\""
D exec-direct G "CREATE TABLE \"../made\" (id INT)"
SCRIPT
run names "$tmp/names.in" --via "$via"
expect "names holding a slash" "6" "$(grep -c '^error=15510 ' "$tmp/names")"

# What the aliases grant keeps working: a second database by alias and by a
# path inside an alias; the aliases listed by name, without their paths.
cat >"$tmp/granted.in" <<SCRIPT
session S
S open D Name Work
D exec-direct A "SELECT COUNT(*) FROM Two.o"
D exec-direct C "SELECT * FROM \"#SCHEMAS\" ORDER BY SCHEMA_NAME"
C scan
SCRIPT
run granted "$tmp/granted.in" --via "$via"
expect "a second database by alias" "ok
ok path=$cwd/work/
ok stage=4 cursor=1
ok stage=4 cursor=1" "$(sed -n 1,4p "$tmp/granted")"
grep -qF "$cwd" <(sed -n '5,$p' "$tmp/granted") && { echo "FAIL #SCHEMAS shows a path: $(cat "$tmp/granted")"; fail=1; }
grep -q 'Two' "$tmp/granted" || { echo "FAIL #SCHEMAS without the alias names: $(cat "$tmp/granted")"; fail=1; }

# Sessions that named a second database end, one after the other, and the
# server goes on.
printf 'session S\nS open D Name Work\nD exec-direct A "SELECT COUNT(*) FROM Two.o"\n' >"$tmp/second.in"
for k in 1 2 3 4 5; do run "second$k" "$tmp/second.in" --via "$via"; done
expect "the fifth session naming a second database" "ok
ok path=$cwd/work/
ok stage=4 cursor=1" "$(cat "$tmp/second5")"
kill -0 "$pid" 2>/dev/null || { echo "FAIL the server died"; fail=1; }
stop

expect "nothing changed outside the aliases" "$before" "$(listing)"
expect "the aliases hold only their tables" "$before_aliases" "$(cd "$cwd" && find work two | sort)"
exit $fail
