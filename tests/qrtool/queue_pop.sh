#!/usr/bin/env bash
# qrtool queue-pop: a remote session's reply queue.  Compound bodies are split
# when they reach the front; malformed ones keep their well-formed leading
# parts and never make a pop read outside the body or loop.
set -u
q="$1"
fail=0
check() {  # expected-output items...
  local want="$1"; shift
  local got
  got=$("$q" queue-pop "$@" 2>&1)
  local rc=$?
  if [ $rc -ne 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL queue-pop $*: exit $rc"; echo "  want: $want" | sed 's/$/|/'; echo "  got:  $got" | sed 's/$/|/'; fail=1
  fi
}
# A part: id, size (header included), error, then the data.
part() { printf '%02X%02X0000%02X000000%s%s' $(( $1 & 255 )) $(( $1 >> 8 )) "$2" "$3" "$4"; }
ok=00000000
P1=$(part 0x321 15 $ok 726563)
P2=$(part 0x311 13 $ok 62)
FAILED=$(part 0x331 12 "052800" "")  # error 10245 = 0x2805
FAILED=${FAILED:0:16}05280000

check $'pop msgid=0x0101 error=0 body=41\npop msgid=0x0321 error=0 body=726563\npop msgid=0x0311 error=0 body=62\npop msgid=0x0102 error=0 body=\nnil' \
  0101:0:41 "c:$P1$P2" 0102:0:
check $'pop msgid=0x0331 error=10245 body=\nnil' "c:$FAILED$P1$P2"
check $'pop msgid=0x0321 error=0 body=726563\npop msgid=0x0331 error=10245 body=\npop msgid=0x0311 error=0 body=62\nnil' "c:$P1$FAILED$P2"
# Size 0 and 4 stop the walk; so does a part past the body, and trailing bytes.
check $'pop msgid=0x0321 error=0 body=726563\nnil' "c:$P1$(part 0x311 0 $ok 62)"
check $'pop msgid=0x0321 error=0 body=726563\nnil' "c:$P1$(part 0x311 4 $ok 62)"
check $'pop msgid=0x0321 error=0 body=726563\npop msgid=0x0999 error=0 body=\nnil' "c:$P1$(part 0x311 200 $ok 62)" 0999:0:
check $'pop msgid=0x0321 error=0 body=726563\nnil' "c:${P1}0102"
check $'nil' "c:"
check $'pop msgid=0x0375 error=0 body=\nnil' "c:$(part 0x375 12 $ok '')"
"$q" queue-pop 0101:x:00 >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL a bad error code is not a usage error"; fail=1; }
"$q" queue-pop c:0 >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL odd hex is not a usage error"; fail=1; }
exit $fail
