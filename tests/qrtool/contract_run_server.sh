#!/usr/bin/env bash
# qrtool contract-run four ways: one script over aliases, options,
# passwords, contexts, databases, tables, transactions, time-outs and their
# errors prints the same bytes with the memory engine in this process and
# through tcp:// to serve --engine memory, and with the server engine in this
# process (local:) and through tcp:// to serve --engine server, each on a
# fresh folder; the server's log names its database messages.
set -u
q="$1"
. "$(dirname "$0")/contract_run_lib.sh"

cat >"$tmp/script" <<SCRIPT
session S timeout=5000
S alias-add Other $tmp/other
S alias-list
S alias-path work
S alias-path Nowhere
S alias-del Other
S alias-del Other
S password-add secret
S password-remove secret
S password-clear
S ctx C timeout=500
S open D Name Work
S open Bad Name Nowhere
D path
D level
D start
D level
D rollback
D commit
D option-set Color blue
D option-get color
D option-list
D option-clear Color
D option-get Color
D timeout 2500
D exists T
D build T Id:Int32 Name:ShortString:8
D build T Id:Int32
D exists T
D list
D rename T T2
D rename Missing New
D delete Missing
D list
D start
D empty T2
D commit
D delete T2
D exists T2
C option-set K v
C option-list
C timeout 700
C start
C level
C rollback
close C
close D
close S
SCRIPT

fresh other; run memory "$tmp/script" --via memory: --alias "Work=$tmp/work"
# The script changes aliases and opens folders by path: the servers allow
# it (a served engine refuses both by default, checked in serve_reach.sh).
fresh other; serve memory --log "$tmp/memory.log" --allow-paths; run tcp-memory "$tmp/script" --via "$via"; stop
fresh other; run local "$tmp/script" --via local: --alias "Work=$tmp/work"
fresh other; serve server --log "$tmp/server.log" --allow-paths; run tcp-server "$tmp/script" --via "$via"; stop
same memory tcp-memory
same local tcp-server
grep -q "^ok path=$tmp/work" "$tmp/local" || { echo "FAIL local: opened no folder: $(head -20 "$tmp/local")"; fail=1; }
grep -q '^  T$' "$tmp/local" || { echo "FAIL local: built no table"; fail=1; }
for name in DatabaseTableBuild DatabaseTableRename2 DatabaseTableExists2 DatabaseTableDelete2; do
  grep -q -x "$name" "$tmp/server.log" || { echo "FAIL no $name in the server's log"; fail=1; }
done

# An index added and a table restructured with data in it: the same bytes
# in-process and through the wire, where the mapping travels with the
# request; the server's log names both messages.
reshape_script "$tmp/reshape"
fresh; run reshape-local "$tmp/reshape" --via local: --alias "Work=$tmp/work"
fresh; serve server --log "$tmp/reshape.log"; run reshape-tcp "$tmp/reshape" --via "$via"; stop
same reshape-local reshape-tcp
for line in "ok result=0 read=1 written=1 percent=100 finished=1" "  field Id:Int64" "  field Name:ShortString:20" \
  "  index ByName:Name"; do
  grep -q -x -F "$line" "$tmp/reshape-local" || { echo "FAIL reshape: no [$line] in $(cat "$tmp/reshape-local")"; fail=1; }
done
for name in DatabaseTableAddIndex DatabaseTableRestructure2; do
  grep -q -x "$name" "$tmp/reshape.log" || { echo "FAIL no $name in the server's log"; fail=1; }
done

# A table built with a password keeps its dictionary and records from
# whoever lacks it (given, or added to the session), on the in-memory engine
# as on the server engine.
cat >"$tmp/pw" <<SCRIPT
session S
S open D Name Work
D build PW Id:Int32 --password secret
D dict PW
D cursor C PW
D cursor C PW password=wrong
D cursor C PW password=secret
close C
S password-add secret
D dict PW
D cursor C PW
close C
SCRIPT
fresh; run pw-memory "$tmp/pw" --via memory: --alias "Work=$tmp/work"
fresh; run pw-local "$tmp/pw" --via local: --alias "Work=$tmp/work"
# The same answers, but for the folder's path and the file the server names.
for n in pw-memory pw-local; do grep -v '^ok path=' "$tmp/$n" | sed 's/ \[[^]]*\]$//' >"$tmp/$n.codes"; done
same pw-memory.codes pw-local.codes
expect "memory: the password's refusals" "3" "$(grep -c '^error=10015 ' "$tmp/pw-memory")"

# Clients that end their sessions while the reindex they started still runs
# leave the server serving.
fresh; serve server
for i in 1 2 3; do
  printf 'session S\nS open D Name Work\nD build T%s Id:Int32 Name:ShortString:10\nD reindex T%s #0 K\nclose S\n' \
    "$i" "$i" >"$tmp/reindex$i"
  run "reindex$i" "$tmp/reindex$i" --via "$via"
done
expect "a login after sessions ended under their reindex" "login ok server_version=20705" \
  "$(timeout 60 "$q" net-login --via "$via" 2>&1)"
stop

# The server engine has no user list; --user is a usage error in-process
# (serve --engine server checks logins itself: serve_reach.sh).
"$q" contract-run --via local: --user a=b - </dev/null >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL local: with --user is not a usage error"; fail=1; }
exit $fail
