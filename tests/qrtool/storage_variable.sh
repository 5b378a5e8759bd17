#!/usr/bin/env bash
# Variable-length tables: records kept as heap items, packed by the smart
# compression or stored as they are; CSV in and out, the structure check
# (records, moves, the heap's free-space table), seeded stress runs whose
# digest a fresh process recomputes and records too long for any block (the
# commit killed at each point: storage_table_crash.sh).
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

check "created=v.qrt fields=3 record=92 block_size=4096" \
  "$("$q" table-create v.qrt Id:Int32 Name:ShortString:30 Note:NullString:50 --engine variable --compression smart)" \
  "table-create of a variable table"
check "inserted 3" "$(printf 'Id,Name,Note\n1,ann,first\n2,NULL,""\n3,"b,c",NULL\n' | "$q" table-insert v.qrt)" \
  "table-insert into a variable table"
check 'Id,Name,Note
1,ann,first
2,NULL,""
3,"b,c",NULL' "$("$q" table-scan v.qrt)" "table-scan of a variable table"
case "$("$q" table-verify v.qrt)" in "ok records=3 "*) ;; *) echo "FAIL table-verify of a small variable table"; fail=1 ;; esac

# Stress with wide and null-terminated strings whose lengths change on every
# update (records grow until they move and shrink back), with rollbacks.
for c in smart null; do
  "$q" table-create s_$c.qrt A:Int64 B:ShortString:200 W:WideString:40 N:NullString:90 --engine variable \
    --compression $c >/dev/null || { echo "FAIL table-create s_$c"; fail=1; }
  out=$("$q" table-stress s_$c.qrt --seed 7 --ops 4000 --commit-every 30 --rollback-every 3) ||
    { echo "FAIL table-stress ($c): $out"; fail=1; }
  check "$out" "$("$q" table-digest s_$c.qrt)" "table-digest agrees with table-stress ($c)"
  check "ok ${out%% digest=*}" "$("$q" table-verify s_$c.qrt | sed 's/ blocks=.*//')" "table-verify after stress ($c)"
  again=$("$q" table-stress s_$c.qrt --seed 8 --ops 500 --commit-every 1 --rollback-every 2)
  check "$again" "$("$q" table-digest s_$c.qrt)" "a second stress run ($c)"
done

# Options that do not fit, and a record longer than any heap block holds.
"$q" table-create x.qrt Id:Int32 --compression smart >/dev/null 2>&1
check 2 $? "--compression without a packing record engine"
"$q" table-create x.qrt Id:Int32 --engine variable --compression zip >/dev/null 2>err
check 1 $? "an unknown compression engine"
case "$(cat err)" in *'Unknown RecordCompression engine: "zip"'*) ;; *) echo "FAIL unknown compression: [$(cat err)]"; fail=1 ;; esac
check "created=wide.qrt fields=1 record=65484 block_size=65536" \
  "$("$q" table-create wide.qrt B:ByteArray:65480 --engine variable)" "a long record raises the block size"
"$q" table-create huge.qrt B:ByteArray:65500 --engine variable >/dev/null 2>err
check 1 $? "a record no heap block holds"
case "$(cat err)" in *15495*) ;; *) echo "FAIL too long a record: [$(cat err)]"; fail=1 ;; esac
[ ! -e x.qrt ] && [ ! -e huge.qrt ] || { echo "FAIL a refused table-create left a file"; fail=1; }

# A dictionary whose stream class name a NUL cuts: the table fails to open
# the same way each time in one process (the failed open closes the file),
# and every report names the file and carries the code.
mkdir dv && dv=$(cd dv && pwd -P)
"$q" table-create dv/V.qr1 Id:Int32 Name:ShortString:40 --engine variable >/dev/null
off=$(grep -obUa TqrBaseStreamDescriptor dv/V.qr1 | head -n 1 | cut -d: -f1)
printf '\0' | dd of=dv/V.qr1 bs=1 seek=$((off + 17)) conv=notrunc 2>/dev/null
line="error=15499 StreamDescriptor class is not supported: TqrBaseStreamDesc [$dv/V.qr1]"
check "$(printf 'ok state=Started\nok\nok path=%s/\n%s\n%s' "$dv" "$line" "$line")" \
  "$(printf 'engine start\nsession S\nS open D path %s\nD dict V\nD dict V\n' "$dv" | "$q" srv -)" \
  "a damaged dictionary fails alike twice"
"$q" table-scan dv/V.qr1 >out 2>err
check "1:" "$?:$(cat out)" "table-scan of a damaged dictionary"
check "QuarlDB: StreamDescriptor class is not supported: TqrBaseStreamDesc [$dv/V.qr1] [\$3C8B/15499]" "$(cat err)" \
  "table-scan names the file and the code"

exit $fail
