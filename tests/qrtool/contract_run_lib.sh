# Sourced by the contract-run checks, which set q (the qrtool path) first:
# fail and check from check.sh, a scratch folder tmp removed at the end
# (with the server a check started, when it still runs), and the steps they
# share.
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null' EXIT

# Empty folders work (the Work alias) and any others named.
fresh() {
  local d
  for d in work "$@"; do rm -rf "${tmp:?}/$d"; mkdir -p "$tmp/$d"; done
}
# serve ENGINE [serve arguments...]: a server on a port of its choosing for
# the Work alias; sets pid and via.
serve() {
  local engine="$1"; shift
  rm -f "$tmp/ready"
  timeout 120 "$q" serve --engine "$engine" --alias "Work=$tmp/work" --port 0 --ready-file "$tmp/ready" "$@" \
    >/dev/null 2>"$tmp/serve.err" &
  pid=$!
  for _ in $(seq 600); do [ -s "$tmp/ready" ] && break; sleep 0.05; done
  via=tcp://$(sed -n 's/^serving tcp=\([0-9.:]*\) .*/\1/p' "$tmp/ready")
}
stop() { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=; }
# run NAME SCRIPT [contract-run arguments...]: the output in $tmp/NAME.
run() {
  local n="$1" s="$2"; shift 2
  timeout 120 "$q" contract-run "$@" "$s" >"$tmp/$n" 2>"$tmp/$n.err"
  local rc=$?
  # Exit 1 exactly when some command answered an error.
  local want=0
  grep -q '^error=' "$tmp/$n" && want=1
  [ $rc -eq $want ] || { echo "FAIL contract-run $n: exit $rc, not $want: $(cat "$tmp/$n.err")"; fail=1; }
}
# same A B: the outputs of two runs are the same bytes.
same() {
  diff "$tmp/$1" "$tmp/$2" >"$tmp/d" || { echo "FAIL $1 and $2 differ"; cat "$tmp/d"; fail=1; }
}
# expect WHAT WANT GOT
expect() {
  [ "$2" = "$3" ] || { echo "FAIL $1"; echo "  want: [$2]"; echo "  got:  [$3]"; fail=1; }
}
# reshape_script FILE: one table with a record in it gets an index, then is
# restructured into K with wider fields; the restructure is waited for and the
# table's dictionary printed.
reshape_script() {
  cat >"$1" <<SCRIPT
session S
S open D Name Work
D build T Id:Int32 Name:ShortString:10
D cursor C T
C insert 1,a
close C
D add-index T ByName:Name
D restructure T K Id:Int64 Name:ShortString:20 --index ByName:Name
K wait
D dict T
SCRIPT
}
