#!/usr/bin/env bash
# qrtool's table commands: tables made from field lists, CSV in and out,
# structure checks (also of a damaged file), seeded stress runs whose digest
# a fresh process recomputes, and the static engine's block geometry.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# Records of several types, nulls, quotes and columns in another order.
"$q" table-create people.qrt Id:Int32 Name:ShortString:12 Born:Date Paid:Currency >/dev/null ||
  { echo "FAIL table-create people.qrt"; fail=1; }
check "inserted 4" "$(printf 'Name,Id,Born,Paid\nzoe,7,1990-02-03,12.5\n"a,b",8,NULL,0\nNULL,9,2001-12-31,-3\n"say ""hi""",10,null,1\n' |
  "$q" table-insert people.qrt)" "table-insert of four records"
check 'Id,Name,Born,Paid
7,zoe,1990-02-03,12.5
8,"a,b",NULL,0
9,NULL,2001-12-31,-3
10,"say ""hi""",NULL,1' "$("$q" table-scan people.qrt)" "table-scan in storage order"
# Blocks: the header, the dictionary, the index header, the records and the
# one leaf of the index of RefNrs every table keeps.
check "ok records=4 blocks=5 free=0" "$("$q" table-verify people.qrt)" "table-verify of a small table"
# Columns left out stay null; a second insert appends.
check "inserted 1" "$(printf 'Id\n11\n' | "$q" table-insert people.qrt)" "table-insert of one column"
check "11,NULL,NULL,NULL" "$("$q" table-scan people.qrt | tail -n 1)" "fields not named stay null"

# Every integer width at its ends, text that must be quoted (a comma, a
# quote, empty, a null word), escaped (backslash, tab, DEL) or converted
# (not ASCII), blank-padded and fixed-length text: each value as a field
# of its own would print it.
"$q" table-create v.qrt A:Int8 B:Int16 C:Int64 D:Word32 E:Byte F:ShortString:20 G:NullString:20 H:WideString:20 \
  I:Currency J:Int32 K:ShortString:12:1 >/dev/null || { echo "FAIL table-create v.qrt"; fail=1; }
printf 'A,B,C,D,E,F,G,H,I,J,K\n-128,-32768,-9223372036854775808,4294967295,255,"a,b","say ""hi""",wide,1.5,-2147483648,fix
127,32767,9223372036854775807,2147483648,0,null,"NULL",x,-3,2147483647,"a,b"
0,0,0,2147483647,1,"",plain,"",0,0,""
1,-1,-1,0,7,back\\slash,"tab\there","\303\251,\303\274",2,1,null
2,2,2,2,2,"x""","del\177x","NuLl",3,-1,x
3,3,3,3,3,\303\251\342\202\254,"  pad  ",z,4,5,NULL\n' | "$q" table-insert v.qrt >/dev/null
check 'A,B,C,D,E,F,G,H,I,J,K
-128,-32768,-9223372036854775808,4294967295,255,"a,b","say ""hi""",wide,1.5,-2147483648,fix
127,32767,9223372036854775807,2147483648,0,NULL,"NULL",x,-3,2147483647,"a,b"
0,0,0,2147483647,1,"",plain,"",0,0,""
1,-1,-1,0,7,back\x5Cslash,tab\x09here,"é,ü",2,1,NULL
2,2,2,2,2,"x""",del\x7Fx,"NuLl",3,-1,x
3,3,3,3,3,é€,  pad  ,z,4,5,NULL' "$("$q" table-scan v.qrt)" "table-scan quotes, escapes and converts each value"

# Bad input changes nothing.
printf 'Id,Nope\n1,2\n' | "$q" table-insert people.qrt >/dev/null 2>&1
check 1 $? "table-insert with a header naming no field"
printf 'Id\nabc\n' | "$q" table-insert people.qrt >/dev/null 2>&1
check 1 $? "table-insert of a value that is no integer"
check 5 "$("$q" table-scan people.qrt | tail -n +2 | wc -l)" "a refused insert leaves the records"
"$q" table-create people.qrt Id:Int32 >/dev/null 2>&1
check 1 $? "table-create refuses an existing file"
"$q" table-create x.qrt Id:Nothing >/dev/null 2>&1
check 2 $? "table-create with an unknown type"
"$q" table-create x.qrt Id:Int32 --engine Paged >/dev/null 2>err
check 1 $? "table-create with an unknown record engine"
case "$(cat err)" in *'Unknown Record engine: "Paged"'*) ;; *) echo "FAIL unknown engine message: [$(cat err)]"; fail=1 ;; esac
[ ! -e x.qrt ] || { echo "FAIL a refused table-create left a file"; fail=1; }
"$q" table-scan missing.qrt >/dev/null 2>&1
check 1 $? "table-scan of a missing file"

# A record too long for 4096-byte blocks raises the file's block size.
check "created=wide.qrt fields=2 record=6008 block_size=8192" \
  "$("$q" table-create wide.qrt Id:Int32 Blob:ByteArray:6000)" "table-create raises the block size"
check "created=big.qrt fields=1 record=8 block_size=16384" \
  "$("$q" table-create big.qrt Id:Int32 --size-code 2)" "table-create keeps a larger size code"

# Stress: the digest of the run, of a fresh process and after more runs.
"$q" table-create s.qrt A:Int64 B:ShortString:30 >/dev/null
out=$("$q" table-stress s.qrt --seed 42 --ops 3000 --commit-every 40 --rollback-every 4) ||
  { echo "FAIL table-stress: $out"; fail=1; }
check "$out" "$("$q" table-digest s.qrt)" "table-digest agrees with table-stress"
check "ok ${out%% digest=*}" "$("$q" table-verify s.qrt | sed 's/ blocks=.*//')" "table-verify after stress"
again=$("$q" table-stress s.qrt --seed 43 --ops 300 --commit-every 1 --rollback-every 2)
check "$again" "$("$q" table-digest s.qrt)" "a second stress run on the same file"
"$q" table-create s2.qrt A:Int64 B:ShortString:30 >/dev/null
check "$out" "$("$q" table-stress s2.qrt --seed 42 --ops 3000 --commit-every 40 --rollback-every 4)" \
  "the same seed gives the same digest"
check "records=0 digest=cbf29ce484222325" "$("$q" table-stress big.qrt --seed 1 --ops 10 --commit-every 5 --rollback-every 1)" \
  "rolling back every transaction leaves the table empty"
"$q" table-stress s.qrt --seed 1 >/dev/null 2>&1
check 2 $? "table-stress without --ops"
# BLOB fields: the stress leaves them null, and the table verifies.
"$q" table-create sb.qrt A:Int32 Data:Blob Memo:BlobMemo B:ShortString:10 >/dev/null
out=$("$q" table-stress sb.qrt --seed 7 --ops 500 --commit-every 25 --rollback-every 3)
check "ok ${out%% digest=*}" "$("$q" table-verify sb.qrt | sed 's/ blocks=.*//')" "table-verify after stress with BLOB fields"
check "Data,Memo
NULL,NULL" "$("$q" table-scan sb.qrt | cut -d, -f2,3 | sort -u | head -n 2)" "BLOB fields stay null under stress"

# An encrypted table opens with its pass phrase only.
"$q" table-create secret.qrt Id:Int32 --password pw >/dev/null
printf 'Id\n5\n' | "$q" table-insert secret.qrt --password pw >/dev/null
check "Id
5" "$("$q" table-scan secret.qrt --password pw)" "table-scan of an encrypted table"
"$q" table-scan secret.qrt --password nope >/dev/null 2>&1
check 1 $? "table-scan with a wrong pass phrase"

# A damaged data block: the used count of block 3 (block 1 holds the
# dictionary, block 2 the index header) no longer matches its bitmap.
cp people.qrt bad.qrt
printf '\x07' | dd of=bad.qrt bs=1 seek=$((3 * 4096 + 30)) conv=notrunc 2>/dev/null
out=$("$q" table-verify bad.qrt)
check 1 $? "table-verify of a damaged file"
case "$out" in *"data block 3: used count 7, bitmap 5"*) ;; *) echo "FAIL table-verify report: [$out]"; fail=1 ;; esac

# Geometry of the static engine in "QR!2" files (4 bytes of each block for
# the owner).
check "rpb=40 bitmap=5 slot=100 first=92" "$("$q" geometry --engine static --size-code 0 --reclen 100)" "geometry 4096/100"
check "rpb=2 bitmap=1 slot=1536 first=1020" "$("$q" geometry --engine static --size-code 0 --reclen 1500)" "geometry 4096/1500"
check "rpb=805 bitmap=101 slot=10 first=138" "$("$q" geometry --engine static --size-code 1 --reclen 10)" "geometry 8192/10"
check "rpb=1 bitmap=1 slot=4059 first=33" "$("$q" geometry --engine static --size-code 0 --reclen 4059)" "geometry 4096/4059"
check "size-code=1" "$("$q" geometry --engine static --size-code 0 --reclen 4060)" "a record one byte too long"
check "size-code=4" "$("$q" geometry --engine static --size-code 2 --reclen 40000)" "the code rises to 4"
"$q" geometry --engine static --size-code 0 --reclen 65500 >/dev/null 2>err
check 1 $? "geometry of a record no block holds"
case "$(cat err)" in *"15495 Maximum record size has been exceeded"*) ;; *) echo "FAIL geometry error: [$(cat err)]"; fail=1 ;; esac
"$q" geometry --engine paged --size-code 0 --reclen 10 >/dev/null 2>&1
check 2 $? "geometry of an unknown engine"
"$q" geometry --engine static --size-code 5 --reclen 10 >/dev/null 2>&1
check 2 $? "geometry with size code 5"
exit $fail
