#!/usr/bin/env bash
# The table commands as a new user meets them: a PATH that names nothing or
# is empty, an engine message of several lines, and BLOB values read from
# files of any size or kind.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
d="$(mktemp -d)"
trap 'rm -rf "$d"' EXIT
cd "$d"

# A missing table file is named before the library is asked (exit 1); an
# empty PATH is a usage error naming the argument (exit 2).
# run PATH WORDS...: the command of WORDS with "?" replaced by PATH.
run() {
  local path="$1" words=() w
  shift
  for w in "$@"; do if [ "$w" = "?" ]; then words+=("$path"); else words+=("$w"); fi; done
  "$q" "${words[@]}" </dev/null
}
while read -r -a cmd; do
  name=${cmd[0]}
  err=$(run nope.qrt "${cmd[@]}" 2>&1 >/dev/null)
  check "1 qrtool: nope.qrt: no such table file" "$? $err" "$name on a missing file"
  err=$(run "" "${cmd[@]}" 2>&1 >/dev/null)
  check "2 qrtool $name: PATH is empty: name a table file" "$? ${err%%$'\n'*}" "$name on an empty PATH"
done <<'CASES'
table-scan ?
table-verify ?
table-digest ?
table-insert ?
table-search ? x
table-find ? --index I 1
table-stress ? --seed 1 --ops 1
blob-digest ?
file-dump ?
CASES
err=$("$q" table-create "" A:Int32 2>&1 >/dev/null | head -n 1)
check "qrtool table-create: PATH is empty: name a table file" "$err" "table-create on an empty PATH"
mkdir folder
check "qrtool: folder: is a folder, not a table file" "$("$q" table-scan folder 2>&1)" "a folder is no table file"
# A command whose table does not open leaves no file behind, in the folder
# or its parent.
mkdir -p plain/sub && printf 'a host name\n' > plain/hostname && printf 'QR!2 and no more' > plain/short.qr1
while IFS='|' read -r command path want; do
  err=$("$q" $command "$path" 2>&1 >/dev/null); rc=$?
  check "1 $want" "$rc $err" "$command $path"
  check "hostname short.qr1 sub" "$(ls -A plain | tr '\n' ' ' | sed 's/ $//')" "$command $path leaves the folder as it was"
  check "" "$(ls -A plain/sub)" "$command $path leaves the subfolder as it was"
done <<'CASES'
table-scan|plain/sub|qrtool: plain/sub: is a folder, not a table file
table-verify|plain/hostname|qrtool: plain/hostname: not a table file (code 8962)
table-scan|plain/hostname|qrtool: plain/hostname: not a table file (code 8962)
table-scan|plain/short.qr1|qrtool: plain/short.qr1: not a table file (code 8962)
CASES

# A key violation: one line naming the input line, the index, the key, the
# table's own file and the code.
"$q" table-create k.qrt Id:Int32 Name:ShortString:10 --index ById:Id:unique >/dev/null
err=$(printf 'Id,Name\n1,a\n1,b\n' | "$q" table-insert k.qrt 2>&1 >/dev/null)
check 1 "$?" "a key violation exits 1"
check "qrtool: standard input: line 3: key violation on index ById, key 1 in k.qrt (code 9729)" "$err" \
  "the key violation's line"
case "$err" in *'\x0D'* | *$'\r'*) echo "FAIL the message keeps a carriage return: $err"; fail=1 ;; esac

# @FILE: a regular file of any size up to the BLOB limit, read in pieces
# (here above the 16 MiB other inputs are held to); anything else refused
# as what it is.
"$q" table-create b.qrt Id:Int32 Data:Blob >/dev/null
head -c 1000 /dev/urandom >small.bin
truncate -s 17M big.bin
head -c 5 /dev/urandom >>big.bin
printf 'Id,Data\n1,@small.bin\n2,@big.bin\n' | "$q" table-insert b.qrt >/dev/null
check 0 "$?" "BLOBs from files"
mkdir out
"$q" table-scan b.qrt --blobs out >/dev/null
cmp -s small.bin out/1_Data.bin && cmp -s big.bin out/2_Data.bin
check 0 "$?" "each BLOB holds its file's bytes"
mkfifo fifo
truncate -s 2147483648 huge.bin
while IFS='|' read -r value why; do
  err=$(printf 'Id,Data\n3,%s\n' "$value" | timeout 20 "$q" table-insert b.qrt 2>&1 >/dev/null)
  check "1 qrtool: standard input: line 2 value \"$value\" for field \"Data\": $why" "$? $err" "@FILE $value"
done <<'CASES'
@/dev/zero|"/dev/zero" is not a regular file
@fifo|"fifo" is not a regular file
@out|"out" is a folder, not a regular file
@nothing.bin|cannot read "nothing.bin": No such file or directory
@huge.bin|"huge.bin" holds 2147483648 bytes, more than a BLOB's 2147483647
CASES
check "records=2" "$("$q" table-digest b.qrt | cut -d' ' -f1)" "a refused value adds no record"
exit $fail
