#!/usr/bin/env bash
# Tables with B*-tree indices through qrtool: indices made by table-create
# and kept in step by every command that changes records, rows read in index
# order (scan with bounds both ways, find, record numbers), estimates, a
# refused duplicate that leaves nothing behind, stress runs checked against
# the model's indices, and deletions that give every block back to the file.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

"$q" table-create p.qrt Id:Int32 Name:ShortString:20 Age:Int16 --index ByName:Name \
  --index ByAgeName:Age+Name:desc --index ById:Id:unique >/dev/null || { echo "FAIL table-create with indices"; fail=1; }
check "inserted 6" "$(printf 'Id,Name,Age\n1,ann,30\n2,bob,25\n3,ann,40\n4,NULL,25\n5,"a\tb",1\n6,cy,25\n' |
  "$q" table-insert p.qrt)" "table-insert into an indexed table"

# Index order, nulls first; a tab prints escaped as in every other command.
check 'Id,Name,Age
4,NULL,25
5,a\x09b,1
1,ann,30
3,ann,40
2,bob,25
6,cy,25' "$("$q" table-scan p.qrt --index ByName)" "table-scan in name order"
check '5,a\x09b,1' "$("$q" table-scan p.qrt | grep '^5,')" "table-scan in storage order escapes a tab"
check 'Id,Name,Age
1,ann,30
3,ann,40
2,bob,25' "$("$q" table-scan p.qrt --index ByName --from ann --to bob)" "table-scan between two names"
check 'Id,Name,Age
2,bob,25
3,ann,40
1,ann,30' "$("$q" table-scan p.qrt --index byname --from ann --to bob --desc)" "the same range backwards"
# A descending index on two fields: ages from the oldest, names from z,
# a null name first as in every index.
check '3,1,4,6,2,5' "$("$q" table-scan p.qrt --index ByAgeName | tail -n +2 | cut -d, -f1 | paste -sd,)" \
  "a descending two-field index"
check '4,6,2' "$("$q" table-find p.qrt --index ByAgeName 25 | tail -n +2 | cut -d, -f1 | paste -sd,)" \
  "table-find on the first field of two"
check '2' "$("$q" table-find p.qrt --index ByAgeName 25,bob | tail -n +2 | cut -d, -f1)" "table-find on both fields"
check 'Id,Name,Age
1,ann,30
3,ann,40' "$("$q" table-find p.qrt --index ByName ann)" "table-find of a duplicate name"
out=$("$q" table-find p.qrt --index ByName zed)
check "1 not found" "$? $out" "table-find of a missing name"

# Record numbers in index order, with the codes at both ends.
for n in 1 2 3 4 5 6; do
  check "$n" "$("$q" table-recno p.qrt --index ById $n | tail -n 1 | cut -d, -f1)" "table-recno $n"
done
"$q" table-recno p.qrt --index ById 0 >/dev/null 2>err
check "1" "$?" "table-recno 0"
case "$(cat err)" in *"8705 At beginning of table."*) ;; *) echo "FAIL table-recno 0: [$(cat err)]"; fail=1 ;; esac
"$q" table-recno p.qrt --index ById 7 >/dev/null 2>err
case "$(cat err)" in *"8706 At end of table."*) ;; *) echo "FAIL table-recno 7: [$(cat err)]"; fail=1 ;; esac
check "estimate=3 entries=6" "$("$q" table-estimate p.qrt --index ById --from 2 --to 4)" "an estimate within one leaf"
check "estimate=1 entries=6" "$("$q" table-estimate p.qrt --index ById --from 5 --to 5)" "an estimate of one key"

# A duplicate in the unique index refuses the whole insert.
printf 'Id,Name\n7,dan\n3,eve\n' | "$q" table-insert p.qrt >/dev/null 2>err
check 1 $? "table-insert of a duplicate Id"
case "$(cat err)" in *'line 3: key violation on index ById, key 3'*'9729'*) ;; *) echo "FAIL duplicate report: [$(cat err)]"; fail=1 ;; esac
out=$("$q" table-find p.qrt --index ById 7)
check "1 not found" "$? $out" "a refused insert keeps nothing"
case "$("$q" table-verify p.qrt)" in "ok records=6 "*) ;; *) echo "FAIL table-verify after a refused insert"; fail=1 ;; esac
# Deleting through an index: the other indices follow.
check "deleted 2" "$("$q" table-delete p.qrt --index ByName ann)" "table-delete by name"
check '2,4,5,6' "$("$q" table-scan p.qrt --index ById | tail -n +2 | cut -d, -f1 | paste -sd,)" "ById after the delete"
case "$("$q" table-verify p.qrt)" in "ok records=4 "*) ;; *) echo "FAIL table-verify after table-delete"; fail=1 ;; esac

# Wrong arguments are usage errors that name them.
while IFS='@' read -r cmdline pattern; do
  eval "\"\$q\" $cmdline" >/dev/null 2>err
  check 2 $? "$cmdline"
  case "$(cat err)" in *"$pattern"*) ;; *) echo "FAIL $cmdline: [$(cat err)]"; fail=1 ;; esac
done <<'CASES'
table-create x.qrt Id:Int32 --index ByX:Nope@names no field "Nope"
table-create x.qrt Id:Int32 --index ById@is not NAME:FIELD
table-create x.qrt Id:Int32 --index ById:Id:unique:unique@is given twice
table-create x.qrt Id:Int32 --index ById:Id:fast@"fast" is not unique or desc
table-create x.qrt Id:Int32 --index I:Id --index I:Id@has an index "I" already
table-scan p.qrt --index Nope@no index "Nope"; its indices: "Sequential Access Index", "ByName"
table-find p.qrt --index ByAgeName 1,a,b@gives 3 values, the index has 2 fields
table-find p.qrt --index ById x@"x" is not an integer
table-find p.qrt --index ById@wrong number of arguments
table-recno p.qrt --index ById -1@is not a number
table-estimate p.qrt --index ById --from 1@wrong number of arguments
table-scan p.qrt --index ById --desc --desc@repeated option "--desc"
table-delete p.qrt@wrong number of arguments
CASES
[ ! -e x.qrt ] || { echo "FAIL a refused table-create left a file"; fail=1; }

# A long key raises the file's block size as geometry --index says; a key
# no page holds is refused before the file exists.
check "size-code=2" "$("$q" geometry --index --keylen 3001)" "geometry of a 3001-byte key"
check "created=k.qrt fields=1 record=3008 block_size=16384" "$("$q" table-create k.qrt S:NullString:3000 --index K:S)" \
  "table-create with a long key"
check "inserted 2" "$(printf 'S\nabc\nxyz\n' | "$q" table-insert k.qrt)" "table-insert of long keys"
"$q" table-create k2.qrt S:NullString:20000 --index K:S >/dev/null 2>err
check 1 $? "table-create with a key no page holds"
case "$(cat err)" in *"Maximum key size has been exceeded. Index: #1 K"*15494*) ;; *) echo "FAIL key too long: [$(cat err)]"; fail=1 ;; esac
[ ! -e k2.qrt ] || { echo "FAIL a refused index left a file"; fail=1; }

# Stress on indexed tables of both record engines: nulls and repeats make
# the unique index refuse changes, which the model foresees; the indices
# are compared with the model's and checked by table-verify.
for engine in static "variable --compression smart"; do
  "$q" table-create s.qrt A:Int16 B:ShortString:12 C:Int32 --engine $engine --index U:A:unique \
    --index D:B+C:desc --index E:C >/dev/null
  out=$("$q" table-stress s.qrt --seed 11 --ops 3000 --commit-every 40 --rollback-every 3) ||
    { echo "FAIL table-stress with indices ($engine): $out"; fail=1; }
  check "$out" "$("$q" table-digest s.qrt)" "table-digest after an indexed stress ($engine)"
  check "ok ${out%% digest=*}" "$("$q" table-verify s.qrt | sed 's/ blocks=.*//')" "table-verify ($engine)"
  rm -f s.qrt
done

# Ascending keys, then estimates of ranges of 1000 and more entries within
# a factor of 2.
"$q" table-create a.qrt Id:Int32 --index ById:Id:unique >/dev/null
{ echo Id; seq 1 6000; } | "$q" table-insert a.qrt >/dev/null
for range in 1:1000 2000:3999 100:5900; do
  from=${range%%:*} to=${range#*:} want=$((${range#*:} - ${range%%:*} + 1))
  got=$("$q" table-estimate a.qrt --index ById --from $from --to $to | sed 's/estimate=\([0-9]*\) .*/\1/')
  [ $((got * 2)) -ge $want ] && [ "$got" -le $((want * 2)) ] ||
    { echo "FAIL estimate of $from..$to: $got for $want"; fail=1; }
done

# Every record of a variable table deleted: every heap data block,
# management block and index page is back on the file's free list, so only
# the blocks of an empty table stay in use.
"$q" table-create e.qrt A:Int64 B:ShortString:200 N:NullString:90 --engine variable --compression smart >/dev/null
empty=$("$q" table-verify e.qrt | sed 's/.* blocks=\([0-9]*\) .*/\1/')
"$q" table-create v.qrt A:Int64 B:ShortString:200 N:NullString:90 --engine variable --compression smart \
  --index ByB:B >/dev/null
"$q" table-stress v.qrt --seed 3 --ops 4000 --commit-every 100 >/dev/null
check "deleted" "$("$q" table-delete v.qrt --all | cut -d' ' -f1)" "table-delete --all"
out=$("$q" table-verify v.qrt)
blocks=$(echo "$out" | sed 's/.* blocks=\([0-9]*\) .*/\1/') free=${out##*free=}
[ "$blocks" -gt 20 ] || { echo "FAIL the stressed table has only $blocks blocks"; fail=1; }
# An empty table's blocks: the index header holds every index.
check "ok records=0 blocks=$blocks free=$((blocks - empty))" "$out" "every block of the records and indices is free"

# A record whose key its index lacks (the record changed on disk) is damage,
# not a key violation: the change names the file, index, key and RefNr, and
# the commit names the file.
mkdir dk && dk=$(cd dk && pwd -P)
"$q" table-create dk/K.qr1 Id:Int32 Name:ShortString:10 --index ByName:Name >/dev/null
printf 'Id,Name\n1,alpha\n2,bravo\n' | "$q" table-insert dk/K.qr1 >/dev/null
off=$(grep -obUa alpha dk/K.qr1 | head -n 1 | cut -d: -f1)
printf z | dd of=dk/K.qr1 bs=1 seek=$((off + 4)) conv=notrunc 2>/dev/null
check "$(printf 'Id,Name\n1,alphz\n2,bravo')" "$("$q" table-scan dk/K.qr1)" "the damage is in the record"
out=$(printf 'engine start\nsession S\nS open D path %s\nD cursor C K\nD start\nC first\nC next\nC modify Name=zed\nD commit\n' \
  "$dk" | "$q" srv - | tail -n 2)
case "$out" in
  "error=8962 Corrupt file - other than header. [$dk/K.qr1] index ByName: the record of RefNr "*" has no entry"*"Key: 'alphz'
error=15443 "*"[$dk/K.qr1]") ;;
  *) echo "FAIL a key missing from its index: [$out]"; fail=1 ;;
esac
exit $fail
