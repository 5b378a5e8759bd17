#!/usr/bin/env bash
# qrtool ucat and tokens: the categories and tokens of the full-text pipeline.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
check "1 30 47 54" "$("$q" ucat 00E9)" "letter with a decomposition"
check "3 5 54" "$("$q" ucat U+0488)" "enclosing mark of class NSM"
check "11 12 54" "$("$q" ucat a)" "line feed"
check "14 30 54" "$("$q" ucat DC01)" "low surrogate alone"
check "" "$("$q" ucat 0800)" "unassigned"
"$q" ucat 10000 >/dev/null 2>&1
check "2" "$?" "beyond a code unit"
"$q" ucat zz >/dev/null 2>&1
check "2" "$?" "not hexadecimal"
# Tokens and their distances, through the engine's pipeline.
check "$(printf 'e-mail 0\nO 1\nBrien 1')" "$("$q" tokens "e-mail O'Brien")" "default separators"
check "$(printf 'a 0\nb 1')" "$("$q" tokens "a,,b" --separators ",")" "one separator character"
check "$(printf 'x 0\ny 1\nz 1')" "$("$q" tokens "x;y z" --separators "; ")" "two separator characters"
check "$(printf 'ALPHA 0\nBETA 1')" "$("$q" tokens "alpha beta" --map upper)" "upper case"
check "$(printf '\xc4\xb1 0')" "$("$q" tokens "I" --map lower --locale 0x041F)" "Turkish dotless i"
check "$(printf 'e\xcc\x81te\xcc\x81 0')" "$("$q" tokens "été" --fold decompose)" "decompose"
check "$(printf '\xc3\xa9 0')" "$("$q" tokens "$(printf 'e\xcc\x81')" --fold compose)" "compose"
check "" "$("$q" tokens ",,, ...")" "only separators"
"$q" tokens "x" --map sideways >/dev/null 2>&1
check "2" "$?" "bad mapping"
"$q" tokens >/dev/null 2>&1
check "2" "$?" "no text"
# A table with a full-text index: the records whose fields hold a word.
d="$(mktemp -d)"
trap 'rm -rf "$d"' EXIT
"$q" table-create "$d/t.qrt" No:Word32 Title:ShortString:30 Body:WideString:30 --fulltext Title+Body >/dev/null
printf 'No,Title,Body\n1,Alpha beta,gamma\n2,beta gamma,NULL\n3,NULL,"Delta, BETA!"\n' | "$q" table-insert "$d/t.qrt" >/dev/null
# The matching rows as CSV, header first, as table-find prints them.
check 'No,Title,Body
1,Alpha beta,gamma
2,beta gamma,NULL
3,NULL,"Delta, BETA!"' "$("$q" table-search "$d/t.qrt" beta)" "a word in every record, either field, any case"
check 'No,Title,Body
1,Alpha beta,gamma
2,beta gamma,NULL' "$("$q" table-search "$d/t.qrt" GAMMA)" "a word of the first two records"
check "not found" "$("$q" table-search "$d/t.qrt" zeta)" "a word no record holds"
"$q" table-search "$d/t.qrt" zeta >/dev/null
check "1" "$?" "no match exits 1"
printf 'No,Title\n1,again\n' | "$q" table-insert "$d/t.qrt" >/dev/null 2>&1
check "1" "$?" "a location already used is refused"
check "not found" "$("$q" table-search "$d/t.qrt" again)" "the refused record left no token"
# table-stress keeps a model of the token index (each record's tokens under
# its RefNr) and compares the file's token tree with it; a fresh process
# rebuilds the model from the records and finds the same.
"$q" table-create "$d/s.qrt" No:Word32 Title:ShortString:24 Body:WideString:12 --fulltext Title+Body >/dev/null
stress=$("$q" table-stress "$d/s.qrt" --seed 8 --ops 2500 --commit-every 60 --rollback-every 4)
case "$stress" in "records="*) ;; *) echo "FAIL table-stress of a full-text table: $stress"; fail=1 ;; esac
check "$stress" "$("$q" table-stress "$d/s.qrt" --seed 1 --ops 0)" "the token index agrees with the records afterwards"
"$q" table-search "$d/t.qrt" "two words" >/dev/null 2>&1
check "2" "$?" "more than one token"
"$q" table-create "$d/u.qrt" No:Int32 T:ShortString:9 --fulltext T >/dev/null 2>&1
check "2" "$?" "no field to locate the records"
"$q" table-create "$d/u.qrt" No:Word32 T:Int32 --fulltext T >/dev/null 2>&1
check "2" "$?" "not a text field"
"$q" table-create "$d/p.qrt" A:Int32 >/dev/null
"$q" table-search "$d/p.qrt" a >/dev/null 2>&1
check "1" "$?" "a table without a full-text index"
exit $fail
