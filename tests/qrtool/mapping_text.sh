#!/usr/bin/env bash
# qrtool convert between text, byte-array, character and BLOB fields: text
# literals arrive in UTF-8 and land in the source field's code page, BLOB
# values live in the in-memory engine and a BLOB target shows its content.
set -u
q="$1"
. "$(dirname "$0")/check.sh"

while IFS='|' read -r args want; do
  check "$want" "$("$q" convert $args)" "convert $args"
done <<'CASES'
ShortString:10@1049/1251 WideString:5 Жж|code=0 null=0 bytes=160436040000000000000000
ShortString:10@1049/1251 Date@1049/1251 15.03.2024|code=0 null=0 bytes=90460B00
ShortString:10 Date 15.03.2024|code=10002 null=1 bytes=00000000
--on-loss bestfit ShortString:10 Date 15.03.2024|code=0 null=0 bytes=01000000
NullString:10 Boolean yES|code=0 null=0 bytes=FF
ShortString:8 Int16 70000|code=10002 null=1 bytes=0000
--on-loss bestfit ShortString:8 Int16 70000|code=0 null=0 bytes=FF7F
--on-loss bestfit ShortString:12 Int32 3000000000|code=0 null=0 bytes=FFFFFF7F
ShortString:10 Word32 $FFFFFFFF|code=0 null=0 bytes=FFFFFFFF
--on-loss bestfit ShortString:10 Byte 12x|code=0 null=0 bytes=00
ShortString:12 Currency 0.03125|code=0 null=0 bytes=3801000000000000
--on-loss bestfit ShortString:40 Guid nope|code=0 null=0 bytes=00000000000000000000000000000000
--on-loss bestfit ShortString:10@1041/932 ShortString:3@1041/932 aあい|code=0 null=0 bytes=036182A0
ShortString:10@1041/932 ShortString:3@1041/932 aあい|code=10002 null=1 bytes=00000000
WideChar Char@1041/932 あ|code=10002 null=1 bytes=00
--on-loss bestfit WideChar Char@1041/932 あ|code=0 null=0 bytes=00
Char@1049/1251 Char@1033/1252 Ж|code=0 null=0 bytes=3F
WideString:4 ByteArray:4 ab|code=0 null=0 bytes=61006200
ByteArray:4 WideString:8 hex:41420043|code=0 null=0 bytes=410042000000000000000000000000000000
BlobMemo@1049/1251 WideString:5 Жx|code=0 null=0 bytes=160478000000000000000000
BlobWideMemo ShortString:2@1041/932 あい|code=10002 null=1 bytes=000000
--on-loss bestfit BlobWideMemo ShortString:3@1041/932 あい|code=0 null=0 bytes=0282A000
Blob ShortString:3 hex:00|code=0 null=0 bytes=01000000
Blob ShortString:3 blob:0|code=0 null=0 bytes=00000000
ShortString:10@1049/1251 BlobWideMemo Ж|code=0 null=0 bytes=0100000000000000 blob=1604
BlobMemo@1033/1252 BlobMemo@1049/1251 aé|code=0 null=0 bytes=0100000000000000 blob=613F
Blob BlobGraphic hex:DEADBEEF|code=0 null=0 bytes=0100000000000000 blob=DEADBEEF
CASES
# Text decimals above 0 mark fixed-length text (NAME:TYPE:SIZE:SIZE); without
# them a text is variable-length.  Only variable into fixed drops trailing
# blanks, and a variable text reads back without padding.
while IFS='|' read -r from to want; do
  check "$want" "$("$q" convert "$from" "$to" "AB  ")" "convert $from $to \"AB  \""
done <<'CASES'
NullString:6|NullString:6:6|code=0 null=0 bytes=41420000000000
NullString:6|NullString:6|code=0 null=0 bytes=41422020000000
NullString:6:6|NullString:6:6|code=0 null=0 bytes=41422020000000
NullString:6:6|NullString:6|code=0 null=0 bytes=41422020000000
ShortString:6|WideString:6:6|code=0 null=0 bytes=4100420000000000000000000000
CASES
check 'code=0 N="abc"' "$("$q" map-records 'N:ShortString:5' 'N:ShortString:5' abc | head -n 1)" "a variable text maps unpadded"
check 'code=0 N="abc  "' "$("$q" map-records 'N:ShortString:5:5' 'N:ShortString:5:5' abc | head -n 1)" \
  "a fixed text reads back padded"

check "code=0 null=0 bytes=0000000000000000 blob=" "$("$q" convert ShortString:5 Blob '')" "an empty text gives no BLOB"
"$q" convert ShortString:2 Int16 12345 > /dev/null 2>&1; check 2 "$?" "a literal longer than the source field"
"$q" convert Char@1041/932 Int16 あ > /dev/null 2>&1; check 2 "$?" "a character of two bytes in a Char field"

exit $fail
