#!/usr/bin/env bash
# qrtool srv and contract-run as script runners: each line runs as it
# arrives, the exit status says whether a command failed, --stop-on-error
# ends the run at the first failure, and a record the table refuses for its
# values is reported like one it refuses for its key.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

# Line 5's answer comes while the input is still open: a runner that read
# its whole input first would print nothing before the end.
for runner in srv contract; do
  rm -rf d in out; mkdir d; mkfifo in
  if [ $runner = srv ]; then
    "$q" srv - <in >out 2>&1 &
    pid=$!
    exec 3>in
    printf 'engine start\nsession S\nS open D path %s\nD build T Id:Int32\nD exists T\n' "$PWD/d" >&3
  else
    "$q" contract-run --via local: --alias W="$PWD/d" - <in >out 2>&1 &
    pid=$!
    exec 3>in
    printf 'session S\nS open D Name W\nD build T Id:Int32\nD exists T\n' >&3
  fi
  seen=0
  for _ in $(seq 400); do
    grep -q '^ok exists=1$' out && { seen=1; break; }
    sleep 0.05
  done
  check 1 "$seen" "$runner answers a line while its input stays open ($(cat out))"
  echo 'echo end' >&3
  exec 3>&-
  wait "$pid"
  check 0 "$?" "$runner exit status when every command succeeded"
  check end "$(tail -n 1 out)" "$runner runs the lines after the wait"
done

# OPTIONS@SCRIPT@EXIT@OUTPUT (printf expands \n; DIR is a fresh folder)
while IFS='@' read -r options script status want; do
  rm -rf d; mkdir d
  # shellcheck disable=SC2086
  out=$(printf "$script" | sed "s|DIR|$PWD/d|" | "$q" srv $options - 2>&1); rc=$?
  out=${out//"$PWD/d"/DIR}
  check "$status" "$rc" "srv $options exit status of [$script]"
  check "$(printf '%b' "$want")" "$out" "srv $options output of [$script]"
done <<'CASES'
@engine start\nsession S\nS open D path DIR\nD build T Id:Int32 --index ById:Id:unique\nD cursor C T rw\nC insert 1\nC insert 1\nC insert 1,2\nC insert x\nC insert 2\nC count@1@ok state=Started\nok\nok path=DIR/\nok\nok index=0\nok\nerror=9729 Key violation.\\x0D\\x0AOperation: Insert\\x0D\\x0AFile: "DIR/T.qr1"\\x0D\\x0AIndex: "ById"\\x0D\\x0AKey: 1\\x0D\\x0ARefNr: 12884901890\nerror=9986 insert "1,2" has 2 values for 1 fields\nerror=9986 insert value "x" for field "Id": "x" is not an integer\nok\nok count=2
--stop-on-error@engine start\nsession S\nS open D path DIR\nD build T Id:Int32\nD build T Id:Int32\necho never@1@ok state=Started\nok\nok path=DIR/\nok\nerror=13060 Table already exists.
@engine start\nsession S\nS open D path DIR\nD build T Id:Int32\nD exists T@0@ok state=Started\nok\nok path=DIR/\nok\nok exists=1
CASES

# contract-run: the same promise.
rm -rf d; mkdir d
out=$(printf 'session S\nS open D Name W\nD build T Id:Int32\nD build T Id:Int32\necho after\n' |
  "$q" contract-run --via local: --alias W="$PWD/d" - 2>&1); rc=$?
check 1 "$rc" "contract-run exit status after a failed command"
check "after" "$(echo "$out" | tail -n 1)" "contract-run goes on after a failed command"
rm -rf d; mkdir d
out=$(printf 'session S\nS open D Name W\nD build T Id:Int32\nD build T Id:Int32\necho after\n' |
  "$q" contract-run --stop-on-error --via local: --alias W="$PWD/d" - 2>&1); rc=$?
check 1 "$rc" "contract-run --stop-on-error exit status"
check "error=13060 Table already exists." "$(echo "$out" | tail -n 1)" "contract-run --stop-on-error stops there"
exit $fail
