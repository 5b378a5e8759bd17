#!/usr/bin/env bash
# qrtool mapper-write, mapper-read, mapper-default, mapper-cell, convert and
# map-records answer from the mapping library.
set -u
q="$1"
. "$(dirname "$0")/check.sh"

fresh=07185471725461626C654D617070657244657363726970746F72020106012E06012E0802000201
check "$fresh" "$(printf '# just the root\ntable .\n' | "$q" mapper-write)" "fresh root stream"
check "$fresh" "$(: | "$q" mapper-write)" "no lines: a fresh root"

# A base-class nested table with a non-ASCII target name and a record mapping
# whose fields come out sorted by target name.
hex=$(printf 'table . -> Copy\nrecord nofill\nfield zip Zip bestfit\nfield Age - null defaults\ntable Items base\ntable Items:Sub -> \xc3\x9cber\nrecord\nfield n n\n' |
  "$q" mapper-write)
check "$(printf '%s\n' \
  'TqrTableMapperDescriptor "." -> "Copy"' \
  '  record TqrRecordMapperDescriptor fill=0' \
  '    field "Age" <- "" dlaNull defaults=1' \
  '    field "zip" <- "Zip" dlaBestFit defaults=0' \
  '  TqrBaseTableMapperDescriptor "Items" -> "."' \
  '    TqrTableMapperDescriptor "Sub" -> "Über"' \
  '      record TqrRecordMapperDescriptor fill=1' \
  '        field "n" <- "n" dlaFail defaults=0' \
  'rewrite=identical')" "$("$q" mapper-read "hex:$hex")" "mapper-read tree"
case "$hex" in *1405000000C39C626572*) ;; *) echo "FAIL non-ASCII target name not in UTF-8 (tag 20): $hex"; fail=1 ;; esac
printf '%s' "$hex" | xxd -r -p > "${TMPDIR:-/tmp}/mapping_sh_$$"
check "rewrite=identical" "$("$q" mapper-read "${TMPDIR:-/tmp}/mapping_sh_$$" | tail -n 1)" "mapper-read FILE"
rm -f "${TMPDIR:-/tmp}/mapping_sh_$$"

# An unknown action name reads as dlaFail, so the rewrite differs.
rec=$(printf 'table .\nrecord\nfield T S null\n' | "$q" mapper-write)
oddhex=${rec/0607646C614E756C6C/0607646C6157686174}
check '    field "T" <- "S" dlaFail defaults=0|rewrite=different' \
  "$("$q" mapper-read "hex:$oddhex" | sed -n '3p;$p' | paste -sd'|')" "unknown action name"

# Refusals: error=CODE TEXT, exit 1.
out=$("$q" mapper-read hex:07034E6F7702); rc=$?
check "error=15499 TableMapperDescriptor class is not supported: Now" "$out" "unknown class"
check 1 "$rc" "unknown class exit status"
check "error=15498 Incompatible stream" "$("$q" mapper-read "hex:${fresh%0201}0202")" "own version 2"
check "error=15498 Incompatible stream" "$("$q" mapper-read "hex:${fresh%02000201}047F000000")" "nested count beyond the bytes"
out=$(printf 'table .\nrecord\nfield Name a\nfield NAME b\n' | "$q" mapper-write); rc=$?
check "error=15521 String list does not allow duplicates|1" "$out|$rc" "duplicate target"
check "error=10009 Duplicated table name: items" \
  "$(printf 'table Items\ntable items\n' | "$q" mapper-write)" "duplicate nested table"
"$q" mapper-write <<< 'field x' > /dev/null 2>&1; check 2 "$?" "field before record"

# Default mapping pairs names by ASCII case folding, nested tables too.
check "$(printf '%s\n' \
  'TqrTableMapperDescriptor "." -> "."' \
  '  record TqrRecordMapperDescriptor fill=1' \
  '    field "cnt" <- "Cnt" dlaBestFit defaults=0' \
  '    field "KEY" <- "key" dlaBestFit defaults=0' \
  '  TqrTableMapperDescriptor "Rows" -> "."' \
  '    record TqrRecordMapperDescriptor fill=1' \
  '      field "v" <- "V" dlaBestFit defaults=0')" \
  "$("$q" mapper-default --action bestfit 'key:Int16,Cnt:Word32,Old:Byte,Rows[V:Int8],Lone[A:Byte]' \
    'KEY:Int64,cnt:Int16,New:Int8=2,ROWS[v:Int32],Other[A:Byte]')" "mapper-default"

check "TqrWord16Mapper" "$("$q" mapper-cell Word16 Currency)" "Word16 -> Currency"
check "TqrWord32Mapper" "$("$q" mapper-cell qrtRecRev WideString)" "RecRev -> WideString"
check "none" "$("$q" mapper-cell Int8 Time)" "Int8 -> Time"
check "none" "$("$q" mapper-cell Boolean FmtBCD)" "Boolean -> FmtBCD"
check "503" "$("$q" mapper-cell --count)" "cells with a converter"
check "TqrCurrencyMapper" "$("$q" mapper-cell BCD Int8)" "BCD -> Int8"
check "TqrExtendedMapper" "$("$q" mapper-cell Extended WideChar)" "Extended -> WideChar"
check "TqrSingleMapper" "$("$q" mapper-cell Single AutoInc)" "Single -> AutoInc"
check "TqrDateTimeMapper" "$("$q" mapper-cell DateTime ByteArray)" "DateTime -> ByteArray"
check "TqrTimeMapper" "$("$q" mapper-cell Time Date)" "Time -> Date"
check "TqrGuidMapper" "$("$q" mapper-cell Guid ShortString)" "Guid -> ShortString"
check "none" "$("$q" mapper-cell Date Int32)" "Date -> Int32"
check "none" "$("$q" mapper-cell Guid Char)" "Guid -> Char"
check "none" "$("$q" mapper-cell Double Date)" "Double -> Date"

# convert: both modes, null handling and the sound limits.
while IFS='|' read -r args want; do
  check "$want" "$("$q" convert $args)" "convert $args"
done <<'CASES'
Int32 Word16 -1|code=10002 null=1 bytes=0000
--on-loss bestfit Int32 Word16 -1|code=0 null=0 bytes=0000
--on-loss bestfit Int32 Word16 70000|code=0 null=0 bytes=FFFF
--on-loss null Int32 Word16 70000|code=0 null=1 bytes=0000
--on-loss none Int64 Boolean 1|code=0 null=0 bytes=FF
Int64 Boolean 2|code=10002 null=1 bytes=00
--on-loss bestfit Int64 Boolean -2|code=0 null=0 bytes=FF
Word16 Int64 hex:FFFF|code=0 null=0 bytes=FFFF000000000000
Boolean Word16 hex:FF|code=0 null=0 bytes=0100
Boolean NullString:3 hex:01|code=0 null=0 bytes=31000000
--on-loss bestfit Int16 BCD:4:2 -250|code=0 null=0 bytes=24BEF0FFFFFFFFFF
Int16 BCD:4:2 -99|code=0 null=0 bytes=D0E4F0FFFFFFFFFF
Int16 BCD:4:2 -100|code=10002 null=1 bytes=0000000000000000
Int64 Currency -922337203685477|code=0 null=0 bytes=B016000000000080
Int64 Currency -922337203685478|code=10002 null=1 bytes=0000000000000000
--on-loss bestfit Int64 Currency -922337203685478|code=0 null=0 bytes=B016000000000080
--on-loss bestfit Int16 WideString:3 -4321|code=0 null=0 bytes=2D00340033000000
Int16 WideString:3 -43|code=0 null=0 bytes=2D00340033000000
--on-loss bestfit --target-init AABBCCDDEEFF Word32 ByteArray:6 258|code=0 null=0 bytes=02010000EEFF
--on-loss bestfit Int16 Char -7|code=0 null=0 bytes=2D
Int16 WideChar 8|code=0 null=0 bytes=3800
--target-init 05 Int8 Int8 null|code=0 null=1 bytes=00
--on-loss none --target-init 05 Int8 Int8 null|code=0 null=0 bytes=05
Int16 Date 1|error=10002 at=build
--on-loss none Word32 Guid 1|error=10002 at=build
Int32 ByteArray:3 1|error=10002 at=build
CASES

# convert for floating-point, currency, date, time and GUID sources; texts in
# the target field's locale (1031 German, 1036 French, 1033 English).
while IFS='|' read -r args want; do
  check "$want" "$("$q" convert $args)" "convert $args"
done <<'CASES'
--on-loss bestfit Double Int16 -40000.5|code=0 null=0 bytes=0080
Single Boolean 0.99995|code=0 null=0 bytes=FF
--on-loss bestfit Double Single -7e40|code=0 null=0 bytes=9EC97FFF
Double Currency 1e-4|code=0 null=0 bytes=0100000000000000
--on-loss bestfit Single Currency 1.1|code=0 null=0 bytes=F82A000000000000
Extended Extended 2.75|code=0 null=0 bytes=00000000000000B00040
--on-loss bestfit Double BCD:6:2 -1234.5678|code=0 null=0 bytes=009F43FFFFFFFFFF
Double BCD:8:4 0.00003|code=10002 null=1 bytes=0000000000000000
--on-loss bestfit Currency Int16 -1.5|code=0 null=0 bytes=FEFF
Currency Word16 65535.0001|code=10002 null=1 bytes=0000
Currency WideString:20@1031 -0.25|code=0 null=0 bytes=2D0030002C00320035000000000000000000000000000000000000000000000000000000000000000000
--on-loss bestfit Double NullString:4@1036 2.71828|code=0 null=0 bytes=322C373100
Double ShortString:20 6.02e23|code=0 null=0 bytes=07362E303245323300000000000000000000000000
Double ShortString:20 nan|code=0 null=0 bytes=034E414E0000000000000000000000000000000000
--on-loss bestfit Extended Double -inf|code=0 null=0 bytes=763B7730D142EEFF
--on-loss null Double Char 10|code=0 null=1 bytes=00
BCD Boolean 1|code=0 null=0 bytes=FF
Date DateTime 1999-12-31|code=0 null=0 bytes=0000427EBEAFCC42
--on-loss bestfit Date Time 1600-06-30|code=0 null=0 bytes=00000000
Time ShortString:12@1036 23:59:58.999|code=0 null=0 bytes=0832333A35393A353800000000
--on-loss bestfit Date WideString:4@1033 2024-02-29|code=0 null=0 bytes=32002F00320039000000
--on-loss null Date WideString:4@1033 2024-02-29|code=0 null=1 bytes=00000000000000000000
--on-loss bestfit Time DateTime hex:FFFFFFFF|code=0 null=1 bytes=0000000000000000
Time DateTime 00:00:00|error=10002 at=build
Guid WideString:37 {00000000-0000-0000-0000-000000000001}|error=10002 at=build
Guid ByteArray:16 {A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F}|code=0 null=0 bytes=D3C2B1A0F5E4170628394A5B6C7D8E9F
Date ByteArray:8 hex:01000000|code=0 null=0 bytes=0100000000000000
Double Date 1|error=10002 at=build
CASES
check "code=0 null=0 bytes=97250B00" "$("$q" convert --on-loss bestfit DateTime Date '2001-02-03 23:59:59.999')" \
  "date-time into date, best fit"
check "code=10002 null=1 bytes=00000000" "$("$q" convert DateTime Time '1899-12-30 00:00:01')" "date-time into time"
check "code=0 null=0 bytes=0A30342E30372E323031300000000000000000000000000000000000000000" \
  "$("$q" convert DateTime ShortString:30@1031 '2010-07-04 00:00:00.999')" "milliseconds show no time"
"$q" convert Double Int8 1,5 > /dev/null 2>&1; check 2 "$?" "a float literal takes a point"
"$q" convert Date Date 2024-13-01 > /dev/null 2>&1; check 2 "$?" "no month 13"

# map-records: AutoInc values, defaults and the record stopping at a loss.  A
# default mapping does not use defaults, so a null AutoInc stays null.
check "$(printf '%s\n' \
  'code=0 Id=null Qty=-128 Tag=7' \
  'code=0 Id=null Qty=5 Tag=7' \
  'code=0 Id=30 Qty=null Tag=7' \
  'counter=30')" \
  "$("$q" map-records --action bestfit --source-counter 20 'Id:AutoInc,Qty:Int32' 'Id:AutoInc,Qty:Int8,Tag:Byte=7' \
    null,-999 null,5 30,null)" "map-records with numbering"
m=$(printf 'table .\nrecord\nfield Id Id fail defaults\nfield Qty Qty null defaults\n' | "$q" mapper-write)
check "$(printf '%s\n' 'code=0 Id=4294967295 Qty=3' 'code=9731' 'counter=4294967295')" \
  "$("$q" map-records --mapper "hex:$m" --source-counter 4294967294 'Id:AutoInc,Qty:Int32' 'Id:AutoInc,Qty:Byte=3' \
    null,256 null,1)" "map-records never wraps"
check "$(printf '%s\n' 'code=10002' 'code=0 A=1 B="3"' 'counter=0')" \
  "$("$q" map-records 'A:Int64,B:Int8' 'A:Word16,B:Char' -1,2 1,3)" "map-records stops at a loss"
check "error=10002 Invalid field transformation." "$("$q" map-records 'A:Int32' 'A:Time' 1)" "no converter"
"$q" map-records 'A:Int32' 'A:Int32' 1,2 > /dev/null 2>&1; check 2 "$?" "more values than fields"

exit $fail
