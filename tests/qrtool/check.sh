# Sourced by the qrtool shell checks: check EXPECTED ACTUAL WHAT, and $fail.
fail=0
# whole_or_small WHOLE SMALL: prints WHOLE, or SMALL where the sanitizer
# build's CTest set QR_SMALL_SCALE=1 (a loop that runs whole in the plain
# build takes each of its paths once, at a smaller size, there).
whole_or_small() {
  if [ "${QR_SMALL_SCALE:-}" = 1 ]; then echo "$2"; else echo "$1"; fi
}
check() {
  if [ "$1" != "$2" ]; then echo "FAIL $3: expected [$1] got [$2]"; fail=1; fi
}
# A scratch folder tmp, made the current folder and removed when the check
# ends.
scratch() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cd "$tmp"
}
# srv: a server script run by the qrtool under test ($q); fresh: an empty
# folder $tmp/d, its path without links in $dir.
srv() { "$q" srv "$@"; }
fresh() { rm -rf "$tmp/d" && mkdir "$tmp/d" && dir=$(cd "$tmp/d" && pwd -P); }
# SQL through `"$q" sql db`, each argument a case "query|expected":
# check_sql_rows: the query succeeds with these lines (joined by ';', NULL
# shown as N); check_sql_errors: statement 1 fails with this text after
# "Error in statement: "; check_sql_peer: the rows are the ones sqlite3 gives
# over peer.db for the peer's spelling (the query itself where no '|').
# Outputs go through a file of the scratch folder that the shell reads
# itself: a command substitution would fork the shell once more per case.
check_sql_rows() {
  local c out rc
  for c in "$@"; do
    "$q" sql db --null N -c "${c%%|*}" >"$tmp/.check_sql" 2>&1; rc=$?
    { out=$(<"$tmp/.check_sql"); } 2>/dev/null
    check "${c#*|}|0" "${out//$'\n'/;}|$rc" "${c%%|*}"
  done
}
check_sql_errors() {
  local c out rc
  for c in "$@"; do
    "$q" sql db -c "${c%%|*}" >"$tmp/.check_sql" 2>&1; rc=$?
    { out=$(<"$tmp/.check_sql"); } 2>/dev/null
    check "qrtool sql: statement 1, line 1: error 15521: Error in statement: ${c#*|}|1" "$out|$rc" "${c%%|*}"
  done
}
check_sql_peer() {
  local c want got
  for c in "$@"; do
    sqlite3 -csv peer.db "${c#*|}" >"$tmp/.check_sql"
    { want=$(<"$tmp/.check_sql"); } 2>/dev/null
    "$q" sql db --no-header -c "${c%%|*}" >"$tmp/.check_sql" 2>&1
    { got=$(<"$tmp/.check_sql"); } 2>/dev/null
    check "$want" "$got" "same as the peer: ${c%%|*}"
  done
}
# sql_marked [ARGS...]: runs "$q" sql db --marks --continue --text-sessions
# ARGS: a table of SQL cases in one process, each -c text on an engine and
# in a session of its own, as if run alone.  Text N's result lines go to
# rows[N], its plan lines (those of --plan, the "--" and the blanks after it
# taken off) to plan[N], its error lines to errs[N], each line ending in a
# newline.  Each text is one statement (or the run is --batch), so statement
# N is text N.
sql_marked() {
  local line n=0
  rows=() plan=() errs=()
  "$q" sql db --marks --continue --text-sessions "$@" >"$tmp/.sql_out" 2>"$tmp/.sql_err"
  while IFS= read -r line; do
    if [[ $line =~ ^--\ statement\ ([0-9]+)$ ]]; then
      n=${BASH_REMATCH[1]} rows[n]="" plan[n]="" errs[n]=""
    elif [[ $line == --* ]]; then
      line=${line#--}
      plan[n]+=${line#"${line%%[! ]*}"}$'\n'
    else
      rows[n]+=$line$'\n'
    fi
  done <"$tmp/.sql_out"
  while IFS= read -r line; do
    n=0
    [[ $line =~ ^qrtool\ sql:\ statement\ ([0-9]+), ]] && n=${BASH_REMATCH[1]}
    errs[n]+=$line$'\n'
  done <"$tmp/.sql_err"
}
