#!/usr/bin/env bash
# qrtool sql-proxy: tables made, indexed, ranged and read through the SQL
# proxies, and its errors.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch
printf 'id:Int32,name:WideString:10\n3,c\n1,a\n2,NULL\n' > t.csv

out=$("$q" sql-proxy --table t=t.csv --index t:ix:id --order ix --range 2..3 --refnr t)
# The in-memory engine numbers records as stored tables do: block 1, slots 1, 2, 3.
check $'REFNR,id,name\n4294967299,2,NULL\n4294967297,3,c' "$out" "range over an index with reference numbers"
out=$("$q" sql-proxy --table t=t.csv --index t:ix:id --order ix --range 2..3 --refnr --count t)
check 2 "$out" "count within the range"
out=$("$q" sql-proxy --table t=t.csv --index t:ix:id+name --indexes t)
check 'ix mode=2 segments=id,name' "$out" "index list"

# Open sides, an Empty value, a two-field range, case and uniqueness.
out=$("$q" sql-proxy --table t=t.csv --index t:ix:id --order ix --range ..2 t)
check $'id,name\n1,a\n2,NULL' "$out" "open lower side"
out=$("$q" sql-proxy --table t=t.csv --index t:ix:id+name --order ix --range '3,..' t)
check $'id,name\n3,c' "$out" "an empty value drops its segment"
printf 'k:ShortString:5\nb\nA\na\n' > c.csv
out=$("$q" sql-proxy --table c=c.csv --index c:byK:k:nocase --order byK --range a..a c)
check $'k\nA\na' "$out" "nocase range"
out=$("$q" sql-proxy --table c=c.csv --index c:u:k:unique --indexes c)
check 'u mode=1 segments=k' "$out" "a unique index of distinct keys"
out=$("$q" sql-proxy --table t=t.csv --goto 4294967298 --refnr t)
check $'REFNR,id,name\n4294967298,1,a' "$out" "one record by reference number"

# Failures: exit 1 and "error CODE: MESSAGE"; usage errors exit 2.
"$q" sql-proxy --table t=t.csv nosuch >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "missing table exit"
check 'error 10024: Table \"nosuch\" could not be opened' "$(cat "$tmp/err")" "missing table message"
printf 'k:Int32\n1\n1\n' > d.csv
"$q" sql-proxy --table d=d.csv --index d:u:k:unique --indexes d >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "repeated keys exit"
check 'error 9729: Key violation.' "$(cat "$tmp/err")" "repeated keys under a unique index"
"$q" sql-proxy --table t=t.csv --order nope t >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "unknown index exit"
for args in "--folder" "--table t t" "--index t:x t" "--goto 0 t" "--range 1 t" "" "--count --indexes t"; do
  "$q" sql-proxy $args >/dev/null 2>&1; rc=$?
  check 2 "$rc" "usage error: $args"
done
# The same rows over a folder of the embedded server engine, its table made
# by server cursors.
mkdir "$tmp/d" && dir=$(cd "$tmp/d" && pwd -P)
"$q" srv >/dev/null <<EOF
engine start
session S
S open D path $dir
D build t id:Int32 name:WideString:10 --index ix:id
D cursor C t
C insert 3,c
C insert 1,a
C insert 2,NULL
EOF
out=$("$q" sql-proxy --folder "$dir" --order ix --range 2..3 t)
check $'id,name\n2,NULL\n3,c' "$out" "range over a server folder"
out=$("$q" sql-proxy --folder "$dir" --order ix --range 2..3 --count t)
check 2 "$out" "count within the range over a server folder"
out=$("$q" sql-proxy --folder "$dir" --indexes t)
check 'ix mode=2 segments=id' "$out" "index list over a server folder"
# A table made, filled and read by reference number in a folder.
mkdir "$tmp/f" && fdir=$(cd "$tmp/f" && pwd -P)
out=$("$q" sql-proxy --folder "$fdir" --table u=t.csv --refnr u)
check 'REFNR,id,name' "$(printf '%s\n' "$out" | sed -n 1p)" "reference numbers over a folder: header"
check $'3,c\n1,a\n2,NULL' "$(printf '%s\n' "$out" | sed 1d | cut -d, -f2-)" "reference numbers over a folder: rows"
ref=$(printf '%s\n' "$out" | sed -n 3p | cut -d, -f1)
out=$("$q" sql-proxy --folder "$fdir" --goto "$ref" u)
check $'id,name\n1,a' "$out" "one record of a folder by its reference number"
"$q" sql-proxy --folder "$fdir" --goto 999999 u >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "an unknown reference number in a folder"
# Indices added through the proxies to a folder's table: the rows the
# in-memory engine gives (reference numbers aside), and a unique index over
# repeated keys refused with the table left as it was.
mkdir "$tmp/g" && gdir=$(cd "$tmp/g" && pwd -P)
out=$("$q" sql-proxy --folder "$gdir" --table t=t.csv --index t:ix:id --order ix --range 2..3 --refnr t)
check $'2,NULL\n3,c' "$(printf '%s\n' "$out" | sed 1d | cut -d, -f2-)" "an index added in a folder"
out=$("$q" sql-proxy --folder "$gdir" --table v=t.csv --index v:ix:id+name --indexes v)
check 'ix mode=2 segments=id,name' "$out" "a two-field index added in a folder"
"$q" sql-proxy --folder "$gdir" --table d=d.csv --index d:u:k:unique --indexes d >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "repeated keys in a folder exit"
check 'error 9729: Key violation.' "$(sed 's/\\r\\n.*//' "$tmp/err")" "repeated keys under a unique index in a folder"
# A table whose fill fails is not left behind in the folder.
printf 'id:Int32\n1\nx\n' > half.csv
"$q" sql-proxy --folder "$fdir" --table h=half.csv h >/dev/null 2>&1; rc=$?
check 2 "$rc" "a fill that fails in a folder"
"$q" sql-proxy --folder "$fdir" h >/dev/null 2>"$tmp/err"; rc=$?
check 'error 10024: Table \"h\" could not be opened' "$(cat "$tmp/err")" "the failed table is gone from the folder"
"$q" sql-proxy --folder "$dir/nosuch" t >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "missing folder exit"
check "error 10018: The alias references a directory that does not exist. (\\\"$dir/nosuch\\\")" "$(cat "$tmp/err")" \
  "missing folder message"
"$q" sql-proxy --folder "$dir" nosuch >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "missing table in a folder exit"
check 'error 10024: Table \"nosuch\" could not be opened' "$(cat "$tmp/err")" "missing table in a folder message"

# --where: the key range the condition's filters choose, then the rows it
# accepts; --offset/--limit and --distinct copy; the same lines over a
# folder of the server engine.
printf 'i:Int32,s:WideString:5\n1,a\n1,a\n1,NULL\n1,NULL\n' > dn.csv
copies() {  # $@: extra arguments (a --folder and its table name)
  local table=$1; shift
  out=$("$q" sql-proxy "$@" --table "$table=t.csv" --index "$table:ix:id" --where 'id > 1.5' "$table")
  check $'range: ix [2 -\nid,name\n2,NULL\n3,c' "$out" "where: a non-integral lower bound rounds up $*"
  out=$("$q" sql-proxy "$@" --table "${table}2=t.csv" --index "${table}2:ix:id" --where 'id < 2.5' "${table}2")
  check $'range: ix - 2]\nid,name\n1,a\n2,NULL' "$out" "where: an upper bound rounds down $*"
  out=$("$q" sql-proxy "$@" --table "${table}3=t.csv" --index "${table}3:ix:id" --where 'id = 1.5' "${table}3")
  check $'range: ix empty\nid,name' "$out" "where: no integer equals 1.5 $*"
  out=$("$q" sql-proxy "$@" --table "${table}4=t.csv" --index "${table}4:ix2:name+id" \
    --where "name = 'a' AND id < 3" "${table}4")
  check $'range: ix2 [a a,3)\nid,name\n1,a' "$out" "where: an equality then a range $*"
  out=$("$q" sql-proxy "$@" --table "${table}5=t.csv" --offset 1 --limit 1 "${table}5")
  check $'id,name\n1,a' "$out" "offset and limit $*"
  out=$("$q" sql-proxy "$@" --table "${table}6=dn.csv" --distinct "${table}6")
  check $'i,s\n1,NULL\n1,a' "$out" "distinct: two Nulls are one value $*"
}
copies t
mkdir "$tmp/w" && wdir=$(cd "$tmp/w" && pwd -P)
copies w --folder "$wdir"
check 6 "$(ls "$wdir" | grep -c '\.qr1$')" "the folder keeps the six tables and no copy"
out=$("$q" sql-proxy --table t=t.csv --index t:ix:id --where "t.id >= 2 OR name = 'a'" t)
check $'range: none\nid,name\n3,c\n1,a\n2,NULL' "$out" "where: OR terms give no range"
out=$("$q" sql-proxy --table t=t.csv --sort-index s:name+id --refnr t)
check $'REFNR,id,name\n4294967299,2,NULL\n4294967298,1,a\n4294967297,3,c' "$out" "a sort index keeps the table's numbers"
out=$("$q" sql-proxy --folder "$wdir" --sort-index s:name w)
check $'id,name\n2,NULL\n1,a\n3,c' "$out" "a sort index over a folder"
check 6 "$(ls "$wdir" | grep -c '\.qr1$')" "the sort index leaves no table in the folder"
"$q" sql-proxy --table t=t.csv --index t:ix:id --sort-index s:id+name t >/dev/null 2>&1; rc=$?
check 1 "$rc" "no sort index where an index leads with its first field"
out=$("$q" sql-proxy --table t=t.csv --offset 5 t)
check 'id,name' "$out" "an offset past the rows"
"$q" sql-proxy --table t=t.csv --where 'nosuch = 1' t >/dev/null 2>"$tmp/err"; rc=$?
check 1 "$rc" "where: an unknown column exit"
for args in "--where" "--sort-index s t" "--sort-index s:id --limit 1 t" "--where id=1 --distinct t" "--distinct --limit 1 t" "--limit -1 t" "--where id=1 --order ix t"; do
  "$q" sql-proxy --table t=t.csv $args >/dev/null 2>&1; rc=$?
  check 2 "$rc" "usage error: $args"
done

printf 'id:Int32\nx\n' > bad.csv
"$q" sql-proxy --table b=bad.csv b >/dev/null 2>&1; rc=$?
check 2 "$rc" "a value its field cannot hold"
exit $fail
