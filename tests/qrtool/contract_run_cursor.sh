#!/usr/bin/env bash
# qrtool contract-run with cursors four ways: one script over records, moves,
# bookmarks, keys, ranges, locks, duplicates, counts, copies, batches, BLOBs and table streams prints the same bytes with
# the memory engine in this process and through tcp:// to serve --engine
# memory, and with the server engine in this process (local:) and through
# tcp:// to serve --engine server.  With --count-requests the reads and
# bookmarks that follow an insert, a modify or a range set cost nothing.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

cat >"$tmp/script" <<'SCRIPT'
session S timeout=5000
S open D Name Work
D build T Id:Int32 Name:ShortString:8 --index ById:Id:unique
D cursor C T
C index ById
C indexid
C insert 1,Alice
C get
C bookmark B
C insert 3,Carol
C insert 2,Bob
C insert 2,Twice
C first
C next
C next lock=write
C unlock
C next
C next
C prior
C goto B
C get
C bookmark B2
C cmp-bookmarks B B2
C find equal-first 3
C next
C seek 3
C seek 9
C find greater 1
C next
C compare 1 2
C compare 2 1
C recno
C modify Name=Robert
C get
C range from=2 to=3
C first
C scan
C range xfrom from=1
C first
C scan
C range-reset
C dup C2 ro
C2 first
C2 next
C2 index #9
C delete
C first
C scan
C last
C prior
C goto B
C prior
D build U Id:Int32 Name:ShortString:8
D cursor U U
C copy U
U count
U count mode=0
U scan
C lock-table write
C table-locked write
C unlock-table all
C table-locked write
C batch-get
C batch-get max-records=1
C batch-get backward max-bytes=40
U batch-get
U filter Id > 1
U scan
U filter Id > 2
U filter-off 2
U scan
U filter-on 2
U filter-remove 0
U scan
U delete-all
U count
close U
D build L Id:Int32 Data:Blob
D cursor L L
L blob-create 1
L blob-write 1 last 0 hello
L blob-read 1 last 0 10
L blob-read 1 last 3 10
L blob-read 1 last 9 10
L blob-len 1 last
L insert 2,xyz
L first
L next
L blob-get 1
L blob-create 0
L blob-create 1
L blob-write 1 last 0 @BIGFILE
L blob-read 1 last 0 20000000 sha256
L blob-len 1 last
L stream-write Notes "hello there"
L stream-write Empty ""
L stream-list
L stream-read Notes
L stream-read Missing
L stream-delete Notes
L stream-list
close L
close C2
close C
close S
SCRIPT

# A BLOB of 10 MiB makes the round trip unchanged.
head -c 10485760 < <(yes 0123456789abcdefghijklmnopqrstu) >"$tmp/big"
sed -i "s|BIGFILE|$tmp/big|" "$tmp/script"
bigsum=$(sha256sum "$tmp/big" | cut -d' ' -f1 | tr a-f A-F)

fresh; run memory "$tmp/script" --via memory: --alias "Work=$tmp/work"
fresh; serve memory; run tcp-memory "$tmp/script" --via "$via"; stop
fresh; run local "$tmp/script" --via local: --alias "Work=$tmp/work"
fresh; serve server; run tcp-server "$tmp/script" --via "$via"
same memory tcp-memory
# A served engine names its folders by alias in the texts it sends: the
# key violation's file is "Work:T.qr1" over the wire.
grep -q -F "File: \"Work:T.qr1\"" "$tmp/tcp-server" || { echo "FAIL tcp-server: the text does not name Work:T.qr1"; fail=1; }
grep '^error=' "$tmp/tcp-server" | grep -q -F "$tmp" && { echo "FAIL tcp-server: an error names the server's folder"; fail=1; }
sed "/^error=/s|$tmp/work/|Work:|g" "$tmp/local" >"$tmp/local-aliased"
same local-aliased tcp-server
# The rows the script must have seen on the server engine.
for line in 'ok 1,Alice' 'ok 2,Robert' 'ok cmp=0' 'ok cmp=-1' 'ok recno=2' '  3,Carol' \
  'error=9997 Index does not exist.' 'error=8705 At beginning of table.'; do
  grep -q -x -F "$line" "$tmp/local" || { echo "FAIL local: no line \"$line\""; fail=1; }
done
grep -q '^error=9729 Key violation\.' "$tmp/local" || { echo "FAIL local: a second key 2 was not refused"; fail=1; }
for f in tcp-memory tcp-server; do
  grep -q -x -F "ok length=10485760 sha256=$bigsum" "$tmp/$f" || { echo "FAIL $f: the 10 MiB BLOB came back changed"; fail=1; }
done

# What each command cost: the insert's stored record and bookmark, the
# read's bookmark and the range set's move come with the replies before.
cat >"$tmp/count" <<'SCRIPT'
D cursor K T
K index ById
K insert 4,Dora
K get
K bookmark B
K bookmark B2
K cmp-bookmarks B B2
K modify Name=Dorothy
K get
K seek 4
K bookmark B4
K range from=2 to=3
K first
K next
K goto B
SCRIPT
{ echo "session S"; echo "S open D Name Work"; cat "$tmp/count"; } >"$tmp/count2"
run counted "$tmp/count2" --via "$via" --count-requests
stop
cat >"$tmp/want" <<'WANT'
ok requests=2
ok path=WORK/ requests=2
ok index=0 requests=1
ok index=1 requests=1
ok requests=1
ok 4,Dora requests=0
ok requests=0
ok requests=1
ok cmp=0 requests=0
ok requests=1
ok 4,Dorothy requests=0
ok 4,Dorothy requests=1
ok requests=0
ok requests=1
ok requests=0
ok 2,Robert requests=1
ok requests=1
WANT
sed -i "s|WORK|$tmp/work|" "$tmp/want"
same want counted
exit $fail
