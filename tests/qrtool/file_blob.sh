#!/usr/bin/env bash
# File BLOBs from the shell (table-insert's file:NAME values), for both BLOB
# engines: a name reads its file only when it stays inside the table's folder
# without passing a symbolic link, and only a regular file is read; a FIFO or
# a device is refused at once, never waited on.  Every refusal names the file.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

mkdir -p db/sub outside
printf 'inside' >db/in.txt
printf 'deeper' >db/sub/x.txt
printf 'secret' >outside/s.txt
ln -s ../outside db/linkdir
ln -s ../outside/s.txt db/link.txt
ln -s in.txt db/samelink.txt
mkfifo db/fifo
# A device node needs privileges; without them the device case is skipped.
mknod db/dev c 1 5 2>/dev/null || echo "note: no device node (not root); that case is skipped"

# NAME|expected exit of table-scan|text its error must hold (empty: length=N shown)
cases="in.txt|0|length=6
sub/x.txt|0|length=6
./sub//x.txt|0|length=6
linkdir/s.txt|1|linkdir/s.txt in $tmp/db/: a symbolic link on the way is not followed
link.txt|1|link.txt in $tmp/db/: a symbolic link on the way is not followed
samelink.txt|1|a symbolic link on the way is not followed
sub|1|sub in $tmp/db/: not a regular file
fifo|1|fifo in $tmp/db/: not a regular file
dev|1|dev in $tmp/db/: not a regular file
missing.txt|1|missing.txt in $tmp/db/: error 2, No such file or directory"
for engine in qr1xSimple ux0pPdsccau; do
  while IFS='|' read -r name want text; do
    [ "$name" = dev ] && [ ! -e db/dev ] && continue
    rm -f db/t.qrt
    "$q" table-create db/t.qrt Id:Int32 Doc:Blob --blob-engine $engine >/dev/null
    printf 'Id,Doc\n1,file:%s\n' "$name" | "$q" table-insert db/t.qrt >/dev/null
    check 0 $? "table-insert file:$name ($engine)"
    out=$(timeout 20 "$q" table-scan db/t.qrt 2>&1)
    check "$want" $? "table-scan of file:$name ($engine)"
    case "$out" in *"$text"*) ;; *) echo "FAIL file:$name ($engine): [$text] not in [$out]"; fail=1 ;; esac
    if [ "$want" = 1 ]; then
      case "$out" in *15440*) ;; *) echo "FAIL file:$name ($engine): no code 15440 in [$out]"; fail=1 ;; esac
      # The digest reads the same way and refuses the same way.
      timeout 20 "$q" blob-digest db/t.qrt >/dev/null 2>&1
      check 1 $? "blob-digest of file:$name ($engine)"
    fi
  done <<<"$cases"

  # A file BLOB reads the file as it is now; --blobs writes out its bytes.
  rm -rf db/t.qrt out && mkdir out
  "$q" table-create db/t.qrt Id:Int32 Doc:Blob --blob-engine $engine >/dev/null
  printf 'Id,Doc\n1,file:in.txt\n2,"file:in.txt"\n' | "$q" table-insert db/t.qrt >/dev/null
  printf 'changed!' >db/in.txt
  check "1,length=8 2,length=11" "$("$q" table-scan db/t.qrt | tail -n +2 | tr '\n' ' ' | sed 's/ $//')" \
    "a file BLOB follows its file; a quoted value is content ($engine)"
  "$q" table-scan db/t.qrt --blobs out >/dev/null
  check "changed!" "$(cat out/1_Doc.bin)" "table-scan --blobs writes a file BLOB's bytes ($engine)"
  printf 'inside' >db/in.txt

  # Names that leave the folder as text are refused when the BLOB is made.
  for name in ../outside/s.txt /etc/passwd 'C:\x' '' 'sub/../../x'; do
    out=$(printf 'Id,Doc\n1,file:%s\n' "$name" | "$q" table-insert db/t.qrt 2>&1)
    check 1 $? "table-insert file:$name ($engine)"
    case "$out" in *10068*) ;; *) echo "FAIL file:$name ($engine): no code 10068 in [$out]"; fail=1 ;; esac
  done
done
exit $fail
