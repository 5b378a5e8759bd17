#!/usr/bin/env bash
# qrtool rc4 / bfrc4 / bcd-parse / bcd-fit / conv answer from the library.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
check "EB9F7781B734CA72A719" "$("$q" rc4 Key 10)" "rc4 Key"
check "" "$("$q" rc4 Key 0)" "rc4 0 bytes"
enc=$("$q" bfrc4 encrypt "block key" 0123456789ABCDEF 000102030405060708090A0B0C0D0E0F)
data=$(echo "$enc" | sed -n 's/^data=//p')
check "$(echo "$enc" | sed -n 's/^check=//p')" \
  "$("$q" bfrc4 decrypt "block key" 0123456789ABCDEF "$data" | sed -n 's/^check=//p')" "bfrc4 check value"
check "data=000102030405060708090A0B0C0D0E0F" \
  "$("$q" bfrc4 decrypt "block key" 0123456789ABCDEF "$data" | head -1)" "bfrc4 round trip"
"$q" bfrc4 encrypt k 0011223344556677 0011223344 >/dev/null 2>&1 && { echo "FAIL bfrc4 took 5 bytes"; fail=1; }
check "P=4 S=3 neg=1 digits=1250" "$("$q" bcd-parse -1.250)" "bcd-parse"
check "1,5 is not a valid BCD value" "$("$q" bcd-parse 1,5 2>&1)" "bcd-parse refused"
check "flags=2 P=6 S=1 neg=0 digits=098765" "$("$q" bcd-fit 9876.54 6 1)" "bcd-fit cut"
check "flags=1 P=2 S=0 neg=0 digits=76" "$("$q" bcd-fit 9876 2 0)" "bcd-fit overflow"
check 'qrtool bcd-fit: PRECISION "65" is not 1..64' "$("$q" bcd-fit 1 65 0 2>&1 | head -n 1)" "bcd-fit precision"
check "bytes=FF7F
value=Smallint 32767" "$("$q" conv qrtInt16 2 32767)" "conv int16"
check "Value out of range for the target column type: 32768" "$("$q" conv qrtInt16 2 32768 2>&1)" "conv range"
check "bytes=616263000000
value=OleStr abc   " "$("$q" conv -l 6 qrtNullString 6 'abc   ')" "conv padded"
check "Source string data is too wide (6) for the target field (3)" "$("$q" conv qrtNullString 4 abcdef 2>&1)" "conv wide"
check "bytes=C3A900
value=OleStr é" "$("$q" conv -t -c 65001 qrtNullString 3 éé)" "conv utf-8 cut"
check "bytes=D007000000000000
value=Currency 0.2" "$("$q" conv -p 5 -l 1 qrtBCD 8 0.25)" "conv bcd rounds to even"
check "QuarlDB: BCD overflow [\$2701/9985]" "$("$q" conv -p 5 -l 1 qrtBCD 8 10000 2>&1)" "conv bcd overflow"
check 'qrtool conv: VALUE "x" is not YYYY-MM-DD[ hh:mm:ss] (as the type takes)' "$("$q" conv qrtDateTime 8 x 2>&1 | head -n 1)" "conv datetime text"
"$q" conv qrtNope 4 1 >/dev/null 2>&1; check 2 $? "conv unknown type"
exit $fail
