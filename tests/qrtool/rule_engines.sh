#!/usr/bin/env bash
# qrtool rules-check and defaults-fill apply the validation and default-value
# engines to one record.
set -u
q="$1"
. "$(dirname "$0")/check.sh"

# verdict EXPECTED-STATUS EXPECTED-OUTPUT WHAT ARGS...
verdict() {
  local status="$1" expected="$2" what="$3"
  shift 3
  local out rc
  out=$("$q" rules-check "$@" 2>&1); rc=$?
  check "$expected" "$out" "$what"
  check "$status" "$rc" "$what exit status"
}

schema='Emp:Int32 Name:ShortString:12 Pay:Currency'
rules=(--rule Pay:min=0 --rule Pay:max=250000.5 --rule Name:required --rule Emp:nochange)
verdict 0 ok "insert inside the bounds" "$schema" "${rules[@]}" - 3,Bea,17.25
verdict 0 ok "at the minimum" "$schema" "${rules[@]}" - 3,Bea,0
verdict 0 ok "at the maximum" "$schema" "${rules[@]}" - 3,Bea,250000.5
verdict 0 ok "a null bounded value" "$schema" "${rules[@]}" - 3,Bea,null
verdict 1 '9730 Field validation "min" for field "Pay" failed: Minimum validity check failed.' \
  "below the minimum" "$schema" "${rules[@]}" - 3,Bea,-0.0001
verdict 1 '9731 Field validation "max" for field "Pay" failed: Maximum validity check failed.' \
  "past the maximum" "$schema" "${rules[@]}" 3,Bea,1 3,Bea,250000.5001
verdict 1 '9732 Field validation "$required" for field "Name" failed: Field value required.' \
  "a required field null on modify" "$schema" "${rules[@]}" 3,Bea,1 3,null,1
verdict 0 ok "an empty text is a value" "$schema" "${rules[@]}" - '3,"",1'
verdict 1 '10502 Field validation "nochange" for field "Emp" failed: Trying to modify read-only field.' \
  "a changed key on modify" "$schema" "${rules[@]}" 3,Bea,1 4,Bea,1
verdict 0 ok "a null key set once" "$schema" "${rules[@]}" null,Bea,1 4,Bea,1
verdict 0 ok "no change rule on insert" "$schema" "${rules[@]}" - 4,Bea,1
# Several failing rules: the first field in order reports.
verdict 1 '9732 Field validation "$required" for field "Name" failed: Field value required.' \
  "first failure in field order" "$schema" "${rules[@]}" 3,Bea,1 3,null,-5
verdict 1 '9731 Field validation "max" for field "Pay" failed: Maximum validity check failed.' \
  "rules of a field in their order" "$schema" --rule Pay:max=10 --rule Pay:min=20 - 1,a,15
verdict 1 '9730 Field validation "min" for field "Day" failed: Minimum validity check failed.' \
  "dates" 'Day:Date' --rule Day:min=2026-01-01 - 2025-12-31
verdict 1 '9731 Field validation "max" for field "Amt" failed: Maximum validity check failed.' \
  "decimals" 'Amt:FmtBCD:8:2' --rule Amt:max=99.99 - 100.00
verdict 0 ok "text bounds" 'Code:WideString:6' --rule Code:min=B --rule Code:max=D - Czz
verdict 1 '9731 Field validation "max" for field "Ratio" failed: Maximum validity check failed.' \
  "floats" 'Ratio:Double' --rule Ratio:max=0.5 - 0.5000001
# SQL checks: only False fails (Unknown passes); NEW, OLD and OLD$X reach
# the checked records.
verdict 0 ok "an SQL check that holds" 'A:Int32 B:Int32' --rule '*:check=A < B' - 1,2
verdict 0 ok "an SQL check that is Unknown" 'a:Int32' --rule '*:check=a > 0' - null
verdict 1 '9751 Fields validation "check1" failed: Expression validity check failed.' \
  "an SQL check that is False" 'a:Int32' --rule '*:check=a > 0' - -1
verdict 1 '9751 Field validation "check" for field "A" failed: Expression validity check failed.' \
  "NEW and OLD of a field" 'A:Int32' --rule 'A:check=NEW > OLD' 3 2
verdict 0 ok "OLD\$X of the stored record" 'A:Int32 B:Int32' --rule '*:check=B > OLD$A' 3,1 3,4
verdict 1 '9751 Fields validation "check1" failed: Expression validity check failed.' \
  "OLD\$X against the new value" 'A:Int32 B:Int32' --rule '*:check=B > OLD$A' 3,1 3,2
verdict 0 ok "no rules" 'A:Int32' - null

out=$("$q" rules-check 'A:Int32' --rule A:between=1 - 1 2>&1); rc=$?
check 2 "$rc" "unknown rule kind"
case "$out" in *'"between" is not min, max'*) ;; *) echo "FAIL unknown rule kind: [$out]"; fail=1 ;; esac
out=$("$q" rules-check 'A:Int32 B:Int32' - 1 2>&1); rc=$?
check 2 "$rc" "too few values"
case "$out" in *'has 1 values for 2 fields'*) ;; *) echo "FAIL too few values: [$out]"; fail=1 ;; esac

# fill EXPECTED WHAT ARGS...: the filled record's line (after the header).
fill() {
  local expected="$1" what="$2"
  shift 2
  local out
  out=$(QR_NOW=2031-07-08T09:10:11.012 "$q" defaults-fill "$@" 2>&1 | tail -n 1)
  check "$expected" "$out" "$what"
}
check "$(printf 'N,D,T,S\nnull,2031-07-08,09:10:11.012,2031-07-08 09:10:11.012')" \
  "$(QR_NOW=2031-07-08T09:10:11.012 "$q" defaults-fill 'N:Int16 D:Date T:Time S:DateTime' \
      --default D:now --default T:now --default S:now --when insert)" "date and time defaults"
check "2031-07-08" "$(QR_NOW=2031-07-08 "$q" defaults-fill 'D:Date' --default D:now --when insert | tail -n 1)" \
  "QR_NOW without a time"
fill 'kept' "a value stays when only nulls are filled" 'S:ShortString:6' --default S:const:fresh --when insert --record kept
fill 'fresh' "always overwrites" 'S:ShortString:6' --default S:const+always:fresh --when insert --record kept
fill 'fresh' "a null is filled" 'S:ShortString:6' --default S:const:fresh --when insert --record null
fill 'null' "an insert default on modify" 'S:ShortString:6' --default S:const:fresh --when modify
fill 'fresh' "a modify default on modify" 'S:ShortString:6' --default S:const+modify:fresh --when modify
fill 'null' "a modify default on insert" 'S:ShortString:6' --default S:const+modify:fresh --when insert
fill 'fresh' "both" 'S:ShortString:6' --default S:const+insert+modify:fresh --when insert
fill 'null' "a server default on the client" 'S:ShortString:6' --default S:const+server:fresh --when insert --side client
fill 'fresh' "a client default on the client" 'S:ShortString:6' --default S:const+client:fresh --when insert --side client
fill 'null' "a client default on the server" 'S:ShortString:6' --default S:const+client:fresh --when insert
fill '7,carol,0,"a,b"' "user, empty and quoted constants" 'K:Int32 U:NullString:8 E:Int64 Q:ShortString:4' \
  --default U:user:carol --default E:empty --default Q:const:a,b --when insert --record 7,null,null,null
out=$("$q" defaults-fill 'G:Guid' --default G:guid --when insert | tail -n 1)
case "$out" in \{????????-????-4???-????-????????????\}) ;; *) echo "FAIL guid default: [$out]"; fail=1 ;; esac

out=$("$q" defaults-fill 'I:Int32' --default I:now --when insert 2>&1); rc=$?
check 2 "$rc" "a date default on an integer field"
case "$out" in *'is not supported for field type "qrtInt32"'*) ;; *) echo "FAIL now on Int32: [$out]"; fail=1 ;; esac
out=$("$q" defaults-fill 'I:Int32' --default I:const:1 2>&1); rc=$?
check 2 "$rc" "--when missing"
out=$(QR_NOW=tomorrow "$q" defaults-fill 'D:Date' --default D:now --when insert 2>&1); rc=$?
check 2 "$rc" "a bad QR_NOW"
exit $fail
