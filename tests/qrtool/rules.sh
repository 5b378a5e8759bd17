#!/usr/bin/env bash
# qrtool dict-write and canexpr-eval answer from the dictionary library.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The legacy sample goes to old and new programs alike.
"$q" dict-sample legacy > "$tmp/legacy" || fail=1
check "2" "$(od -An -tu1 -j10 -N1 "$tmp/legacy" | tr -d ' ')" "legacy sample stream version"
"$q" dict-write --peer 19999 "$tmp/legacy" > "$tmp/old" || fail=1
cmp -s "$tmp/legacy" "$tmp/old" || { echo "FAIL legacy sample rewritten for 19999 differs"; fail=1; }
"$q" dict-write --peer 20705 "$tmp/legacy" > "$tmp/new" || fail=1
check "check: ok" "$("$q" dict-dump "$tmp/new" | tail -n 1)" "legacy sample for 20705"

# A dictionary with a GUID field and a locale cannot go to an old program.
"$q" dict-sample all > "$tmp/all"
out=$("$q" dict-write --peer 19999 "$tmp/all" 2>&1); rc=$?
check "QuarlDB: Higher dictionary version required [\$3C8A/15498]" "$out" "all for 19999"
check 1 "$rc" "refusal exit code"
check "QuarlDB: Server is incompatible version. [\$2F07/12039]" "$("$q" dict-write --peer 20399 "$tmp/all" 2>&1)" \
  "all for 20399 (an index with duplicates mode 1)"
"$q" dict-write --peer 20400 "$tmp/all" > "$tmp/all20400" || fail=1
check "equal=1 identical=1" "$("$q" dict-roundtrip "$tmp/all20400")" "all for 20400"
"$q" dict-write --peer x "$tmp/all" >/dev/null 2>&1 && { echo "FAIL bad peer accepted"; fail=1; }

out=$(printf '%s\n' \
  'NullString:12 Hello = hello' \
  'NullString:12 Hello = hello case' \
  'NullString:12 Hello >= Help partial 3' \
  'NullString:12 Hello like ELL case' \
  'Int16 -3 < word16:2' \
  'Int64 9000000000 > 8999999999' \
  'Double 0.5 <= extended:0.5' \
  'Time 23:59:59.999 > 23:59:59' \
  'Boolean null < false' \
  'Boolean null notblank' \
  '# a comment' \
  'Int32 7 = "7"' \
  'Int32 7 =' \
  | "$q" canexpr-eval)
check "0
1
1
1
1
1
1
1
1
0
0
error: a constant is missing" "$out" "canexpr-eval"

# A size no field can have is refused (by qrtool before the library), never laid out.
out=$(printf '%s\n' 'ByteArray:-1 00 isblank' 'NullString:-3 x isblank' 'ByteArray:2 0102 notblank' | "$q" canexpr-eval)
check "error: \"-1\" is outside 0..65535
error: \"-3\" is outside 0..65535
1" "$out" "canexpr-eval refuses bad sizes"
exit $fail
