#!/usr/bin/env bash
# Every qrtool command as a newcomer meets it.  The command list and the
# examples come from `qrtool --help`, so a new command is covered without
# editing this file: help on request, usage errors naming the argument,
# examples that work, missing/directory/endless input, a full stdout; never a
# crash, a hang, an internal check text or a failure reported as success.
#
# commands.sh QRTOOL [SHARD COUNT]: with a shard, only every COUNT-th command
# from the list (starting at SHARD) and, in shard 0, the fixed cases; CTest
# runs the shards side by side.
set -u
q="$1"
shard="${2:-0}"
shards="${3:-1}"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/dir" "$tmp/work"
# The payroll examples keep their local database in the runtime folder: one
# of their own, so no other program's run holds its lock.
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
ln -s "$q" "$tmp/bin/qrtool"
export PATH="$tmp/bin:$PATH"
cd "$tmp/work"

# run WHAT CMDLINE: runs a shell line with a time limit; sets rc, out, err.
# The limit only tells a hang from a slow run: a sanitizer build on a loaded
# 2-core machine can take many seconds over one line.
# A line of plain words (no quotes, pipes, redirections, variables or
# patterns) runs without a shell of its own: one process start fewer, on a
# thousand runs.
plain_words='^[A-Za-z0-9 %._/:=,+-]+$'
run() {
  if [[ $2 =~ $plain_words ]]; then
    set -f
    # shellcheck disable=SC2086
    timeout 120 $2 >"$tmp/out" 2>"$tmp/err" </dev/null
    rc=$?
    set +f
  else
    timeout 120 bash -o pipefail -c "$2" >"$tmp/out" 2>"$tmp/err" </dev/null
    rc=$?
  fi
  # Read by the shell itself (a variable holds no NUL byte: they are
  # dropped), not by a process each: this runs a thousand times.
  { out=$(<"$tmp/out"); err=$(<"$tmp/err"); } 2>/dev/null
  if [ "$rc" -ge 124 ]; then echo "FAIL $1: crashed or hung (exit $rc): $err"; fail=1; fi
  if [[ $out =~ $internal || $err =~ $internal ]]; then
    echo "FAIL $1: internal check text: $out $err"; fail=1
  fi
}
internal='Assertion failed|, line [0-9]|Sanitizer|runtime error'
# expect_failure WHAT STATUS PATTERN: the last run exited STATUS with PATTERN on stderr.
expect_failure() {
  check "$2" "$rc" "$1 exit status"
  case "$err" in *$3*) ;; *) echo "FAIL $1: stderr [$err] lacks [$3]"; fail=1 ;; esac
}

if [ "$shard" = 0 ]; then
for help in "" --help -h help; do
  run "qrtool $help" "qrtool $help"
  check 0 "$rc" "qrtool $help exit status"
  case "$out" in *"commands:"*"example: qrtool "*) ;; *) echo "FAIL qrtool $help: no command list"; fail=1 ;; esac
done
run "help COMMAND" "qrtool help errmsg"
case "$out" in "usage: qrtool errmsg"*) ;; *) echo "FAIL qrtool help errmsg: [$out]"; fail=1 ;; esac
run "unknown command" "qrtool no-such-command"
expect_failure "unknown command" 2 'unknown command "no-such-command"'
fi

"$q" --help > "$tmp/help"
commands=$(sed -n 's/^  \([a-z0-9-]*\) .*/\1/p' "$tmp/help")
[ "$(echo "$commands" | wc -w)" -ge 20 ] || { echo "FAIL command list too short: $commands"; fail=1; }
# Each command's example: the line after its own, read once by the shell
# (a pipeline per command costs more than many of the runs it feeds).
declare -A example_of
name=""
while IFS= read -r line || [ -n "$line" ]; do
  if [ -n "$name" ] && [[ $line == "    example: "* ]]; then example_of[$name]=${line#"    example: "}; fi
  name=""
  if [[ $line =~ ^\ \ ([a-z0-9-]+)\  ]]; then name=${BASH_REMATCH[1]}; fi
done <"$tmp/help"

index=-1
for c in $commands; do
  index=$((index + 1))
  example=${example_of[$c]-}
  # Examples build on the files earlier examples made (table-create, then
  # table-insert): another shard's commands still run their examples here,
  # unchecked, as the unsharded run would.
  if [ $((index % shards)) != "$shard" ]; then
    [ -z "$example" ] || { bash -c "$example; $example > /dev/full" >/dev/null 2>&1 </dev/null || true; }
    continue
  fi
  [ -n "$example" ] || { echo "FAIL $c: no example"; fail=1; continue; }

  run "$c --help" "qrtool $c --help"
  check 0 "$rc" "$c --help exit status"
  case "$out" in "usage: qrtool $c"*"example:"*) ;; *) echo "FAIL $c --help: [$out]"; fail=1 ;; esac

  # No arguments: either the command needs none, or a usage error on stderr.
  run "$c without arguments" "qrtool $c"
  if [ "$rc" != 0 ]; then expect_failure "$c without arguments" 2 "qrtool $c: "; fi

  run "$c with wrong arguments" "qrtool $c %bad% %bad% %bad% %bad% %bad%"
  [ "$rc" != 0 ] || { echo "FAIL $c accepted wrong arguments"; fail=1; }
  case "$err" in "qrtool"*) ;; *) echo "FAIL $c wrong arguments: stderr [$err]"; fail=1 ;; esac

  run "$c example" "$example"
  check 0 "$rc" "$c example [$example] ($err)"
  run "$c example > /dev/full" "$example > /dev/full"
  expect_failure "$c example > /dev/full" 1 "cannot write the output"

  # Commands that read a file: the example's own invocation with its "-"
  # replaced by a path; commands that read lines: their standard input.
  # Own: the first stage of the example's pipeline that runs this command,
  # its spaces trimmed.
  own=""
  IFS='|' read -r -a stages <<<"$example"
  for stage in "${stages[@]}"; do
    if [[ $stage == *"qrtool $c "* ]]; then
      stage=${stage#"${stage%%[! ]*}"}
      own=${stage%"${stage##*[! ]}"}
      break
    fi
  done
  case "$own" in
    *" -"|*" - "*)
      for bad in "$tmp/missing:No such file" "$tmp/dir:is a directory" "/dev/zero:larger than"; do
        path=${bad%%:*}
        run "$c $path" "${own% -} '$path'"
        expect_failure "$c $path" 1 "qrtool: $path: ${bad#*:}"
      done
      run "yes | $c" "yes | ${own}"
      case "$c" in
        # Script runners run each line as it is read: the endless input
        # ends at its first line, a script fault.
        srv|contract-run) expect_failure "yes | $c" 2 "qrtool $c: line 1: " ;;
        *) expect_failure "yes | $c" 1 "qrtool: standard input: " ;;
      esac
      ;;
  esac
  case "$example" in
    *"| qrtool $c") run "$c < /dev/zero" "qrtool $c < /dev/zero"; expect_failure "$c < /dev/zero" 1 "longer than" ;;
  esac
done

[ "$shard" = 0 ] || exit $fail

# Arguments the library must never see, and answers that are failures.
while IFS='@' read -r status cmdline pattern; do
  run "$cmdline" "$cmdline"
  expect_failure "$cmdline" "$status" "$pattern"
done <<'CASES'
2@qrtool write double 1e400@VALUE "1e400"
2@qrtool write int 2147483648@VALUE "2147483648"
2@qrtool write float 1@KIND "float"
2@qrtool bcd-fit 1.5 2 3@SCALE "3"
2@qrtool bcd-fit 1.5 65 0@PRECISION "65"
2@qrtool bfrc4 encrypt Key 0102030405060708 001122@HEXDATA
2@qrtool bfrc4 encrypt Key 01020304 0011223344556677@IVHEX
2@qrtool errmsg 0x100000000@CODE
2@qrtool layout ShortString:-5@size "-5"
2@qrtool layout ShortString:99999999999@size
2@qrtool layout ShortString:256@size "256" is not 0..255
2@qrtool keylen comp Int32 ShortString:-1@size "-1"
2@qrtool layout Nonsense@"Nonsense" is not a field type
2@qrtool layout ShortString:10:2@size "10:2" is not 0..255
2@qrtool convert Int32:4:65 ShortString:40 5@decimals "65" out of range
2@qrtool convert Guid:0:0:1 ShortString:40 x@has more than TYPE:UNITS:DEC
2@qrtool convert Int32 ShortString:256 5@units "256" out of range
2@qrtool convert Nonsense:4 ShortString:40 5@field type "Nonsense" is not a field type
2@qrtool rules-check Id:FmtBCD:10:99 1 2@"99" is outside 0..64
2@qrtool rules-check Id:Int32:x 1 2@"x" is not an integer
2@qrtool rules-check Id:Nonsense 1 2@"Nonsense" is not a field type
2@qrtool cp-encode 99999 abc@CODEPAGE "99999"
2@qrtool wcompare 0x0409 0x40000000 a b@FLAGS
2@qrtool wcompare 99999 0 a b@LCID "99999"
2@qrtool dict-sample nothing@samples: new, all, legacy
1@qrtool locale 99999@locale 99999
1@qrtool cpname 1200@code page 1200
1@qrtool locale-acp 99999@locale 99999
1@qrtool locale-by-name Nowhere Land@"Nowhere Land"
1@qrtool dict-sample new | qrtool dict-dump -@
1@printf 'QuarlDB' | qrtool dict-dump -@qrtool: standard input: not a dictionary stream
1@printf 'Int32 1 = x\n' | qrtool canexpr-eval@
CASES

run "ident-check with code 0" "qrtool ident-check 0 'a b*'"
check 1 "$rc" "ident-check with code 0 still checks"
case "$out" in *"not a valid character"*) ;; *) echo "FAIL ident-check 0 reason: [$out]"; fail=1 ;; esac
run "ident-check refusal" "qrtool ident-check 10003 ''"
check 1 "$rc" "ident-check refusal exit status"
check "ok" "$("$q" ident-check 0 Name_1)" "ident-check 0 of a valid name"

check "$("$q" errmsg -1)" "$("$q" errmsg 0xFFFFFFFF)" "errmsg reads the hex form of a negative code"
check 1033 "$("$q" locale-by-name en-US)" "locale-by-name BCP 47"
check 1033 "$("$q" locale-by-name en_us)" "locale-by-name ICU id"
check "$("$q" locale-by-name "$("$q" locale 0x040C)")" "$("$q" locale-by-name fr-FR)" "both names of a locale"

# Binary input comes back escaped.
check '\x07A\x5C' "$("$q" cp-decode 1252 07 41 5c)" "cp-decode escapes control bytes"
out=$("$q" read "$("$q" write string $'a\x01b')")
case "$out" in *'a\x01b'*) ;; *) echo "FAIL read shows raw bytes: [$out]"; fail=1 ;; esac

# One date notation: ISO in and out.
check "$(printf '1\n1\n1\n')" "$(printf '%s\n' 'Date 2024-02-29 = 2024-02-29' 'DateTime "2024-02-29 10:30:00" > "2024-02-29 10:00:00"' \
  'DateTime 2024-02-29T10:30 = timestamp:2024-02-29T10:30:00' | "$q" canexpr-eval)" "canexpr dates"
run "conv date" "qrtool conv Date 4 2024-02-29"
check 0 "$rc" "conv takes an ISO date"
case "$out" in *"value="*"2024-02-29") ;; *) echo "FAIL conv shows [$out]"; fail=1 ;; esac

exit $fail
