#!/usr/bin/env bash
# qrtool contract-run: one script (tables built, renamed and dropped
# included) prints the same bytes through the memory engine in this process
# and through the remote engine to serve --engine memory; checks made on
# the client and unchanged time-outs send nothing; engine verbs are script
# errors.
set -u
q="$1"
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT

cat >"$tmp/script" <<'SCRIPT'
session S timeout=5000
S alias-add Work /mem/work
S alias-add Other /mem/other
S alias-list
S alias-path work
S alias-path Nowhere
S alias-mod Other Renamed /mem/renamed
S alias-del Renamed
S alias-del Renamed
S alias-list
S password-add secret
S password-remove secret
S password-clear
S close-folders
S close-tables
S ctx C timeout=500
S open D Name Work
S open Bad Name Nowhere
D level
D start
D level
D start
D level
D rollback
D commit
D commit
D option-set Color blue
D option-get color
D option-get Missing
D option-list
D option-clear Color
D option-list
D timeout 2500
S option-set Who me
S option-get Who
D exists T
D list
D changed
D path
D delete Missing
D rename Missing New
D build T Id:Int32 Name:ShortString:8
D exists T
D build T Id:Int32
D rename T T2
D list
D delete T2
D exists T2
C option-set K v
C option-list
C timeout 700
C start
C level
S open E Path /mem/e ctx=C
E level
C commit
E level
close E
close D
close C
close S
SCRIPT
cat >"$tmp/want" <<'WANT'
ok
ok
ok
  OTHER=/mem/other
  WORK=/mem/work
ok count=2
ok path=/mem/work
error=10014 Unknown database.
ok
ok
error=10014 Unknown database.
  WORK=/mem/work
ok count=1
ok
ok
ok
ok
ok
ok
ok path=/mem/work
error=10014 Unknown database.
error=10257 No user transaction is currently in progress.
ok
ok level=0
ok
ok level=1
ok
ok
error=8712 Could not find object.
ok
ok value=blue
error=8712 Could not find object.
  Color=blue
ok count=1
ok
ok count=0
ok
ok
ok value=me
ok exists=0
ok count=0
ok count=0
ok path=/mem/work
error=10024 Table does not exist.
error=10024 Table does not exist.
ok
ok exists=1
error=13060 Table already exists.
ok
  T2
ok count=1
ok
ok exists=0
ok
  K=v
ok count=1
ok
ok
ok level=0
ok path=/mem/e
ok level=0
ok
error=10257 No user transaction is currently in progress.
ok
ok
ok
ok
WANT

timeout 60 "$q" contract-run --via memory: "$tmp/script" >"$tmp/memory" 2>"$tmp/memory.err"
rc=$?
# The script holds failing commands: exit 1, the run going on to the end.
[ $rc -eq 1 ] || { echo "FAIL contract-run memory: exit $rc: $(cat "$tmp/memory.err")"; fail=1; }
if ! diff "$tmp/want" "$tmp/memory" >"$tmp/d1"; then echo "FAIL memory: output"; cat "$tmp/d1"; fail=1; fi

timeout 60 "$q" serve --engine memory --port 0 --ready-file "$tmp/ready" --log "$tmp/log" --allow-paths >/dev/null 2>&1 &
pid=$!
for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/ready")
timeout 60 "$q" contract-run --via "$via" "$tmp/script" >"$tmp/tcp" 2>"$tmp/tcp.err"
rc=$?
# The script holds failing commands: exit 1, the run going on to the end.
[ $rc -eq 1 ] || { echo "FAIL contract-run tcp: exit $rc: $(cat "$tmp/tcp.err")"; fail=1; }
if ! diff "$tmp/memory" "$tmp/tcp" >"$tmp/d2"; then echo "FAIL memory: and tcp:// differ"; cat "$tmp/d2"; fail=1; fi
# The context's own messages are logged under their names, without a
# SessionID line for the context's creation.
grep -A2 -x 'SessionTransContextCreate' "$tmp/log" | head -3 >"$tmp/ctxlog"
[ "$(sed -n 2p "$tmp/ctxlog")" = "  Timeout   [500]" ] && [ "$(sed -n 3p "$tmp/ctxlog")" = "-OK-" ] ||
  { echo "FAIL log of SessionTransContextCreate: $(cat "$tmp/ctxlog")"; fail=1; }
grep -q -x 'TransContextOptionSet' "$tmp/log" || { echo "FAIL no TransContextOptionSet in the log"; fail=1; }

# Checks on the client and an unchanged time-out send nothing.
printf 'session S\nS alias-del " bad"\nS open D Path /mem/c\nD timeout 3000\nD timeout 3000\nD delete "a:b"\nD level\n' >"$tmp/count"
got=$(timeout 60 "$q" contract-run --via "$via" --count-requests "$tmp/count" 2>&1)
want=$'ok requests=2\nerror=10067 Invalid alias name. Leading/trailing spaces are not allowed. requests=0\nok path=/mem/c requests=2\nok requests=1\nok requests=0\nerror=10039 Invalid table name. Child name separators \":\" are not allowed. requests=0\nerror=10257 No user transaction is currently in progress. requests=1'
[ "$got" = "$want" ] || { echo "FAIL --count-requests:"; echo "$got"; fail=1; }

# Engine verbs are script errors; nothing after them runs.
err=$(printf 'session S\nengine start\necho never\n' | timeout 60 "$q" contract-run --via memory: - 2>&1 >/dev/null)
rc=$?
[ $rc -eq 2 ] && [ "$err" = "qrtool contract-run: line 2: engine verbs need the in-process engine of qrtool srv" ] ||
  { echo "FAIL engine verb: exit $rc [$err]"; fail=1; }
"$q" contract-run --via udp://x:1 - </dev/null >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL a bad --via is not a usage error"; fail=1; }
kill -TERM "$pid"; wait "$pid" 2>/dev/null; pid=
exit $fail
