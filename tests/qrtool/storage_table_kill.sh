#!/usr/bin/env bash
# Real writers killed at random moments, on every kind of table: a
# table-stress or blob-stress process is sent SIGKILL at a random time of
# its run, wherever it is (inside a commit or between two), and the next
# command that opens the folder recovers it.  Then the file's structures
# hold (table-verify), every index agrees with the records (table-stress
# --ops 0 rebuilds its model from the records and compares every index,
# token trees included), and the content is exactly one that a commit of
# the run left: a run of the same seed ending at some commit gives it.
#
# Short by default; QR_FUZZ_SCALE=N kills N times as often per kind.  The
# sanitizer build's slice (QR_SMALL_SCALE) kills once per kind, in a run of
# four commits.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scale=${QR_FUZZ_SCALE:-1}
case "$scale" in '' | *[!0-9]* | 0) echo "FAIL QR_FUZZ_SCALE must be a number of at least 1, not \"$scale\""; exit 1 ;; esac
rounds=$(($(whole_or_small 3 1) * scale))
commits=$(whole_or_small 8 4)
scratch

# Per kind: how the table is made, the writer, the operations per
# transaction and the options every command of the table takes.
# The writer's operations run in transactions of $every operations, so a
# run of $((j * every)) operations ends where the j-th commit of a longer
# run of the same seed does.
kinds=(
  "static|table-create t.qrt Id:Int32 Name:ShortString:60|table|25"
  "variable|table-create t.qrt Id:Int32 Name:NullString:60 Note:ShortString:30 --engine variable --compression smart|table|25"
  "indexed|table-create t.qrt Id:Int32 Name:ShortString:40 --index ByName:Name+Id:desc --index ById:Id:unique|table|25"
  "fulltext|table-create t.qrt No:Word32 Title:ShortString:40 Body:WideString:30 --fulltext Title+Body|table|15"
  "blob-simple|blob-simple|blob|20"
  "blob-segmented|blob-segmented|blob|20"
  "encrypted|table-create t.qrt Id:Int32 Name:ShortString:50 --index ByName:Name --password pw|table|25|--password pw"
)

# make DIR KIND-SPEC: a fresh folder with the table and some committed rows.
make() {
  rm -rf "$1" && mkdir "$1"
  case "$2" in
    blob-simple) "$q" blob-stress "$1/t.qrt" --engine simple --blobs 6 --ops 60 --seed 3 --max-size 20000 --commit-every 10 ;;
    blob-segmented) "$q" blob-stress "$1/t.qrt" --engine segmented --blobs 6 --ops 60 --seed 3 --max-size 20000 --commit-every 10 ;;
    *) (cd "$1" && "$q" $2) && "$q" table-stress "$1/t.qrt" --seed 3 --ops 100 --commit-every 25 $extra ;;
  esac >/dev/null
}
# writer_args DIR WRITER OPS EVERY: the arguments of the writer's run of
# OPS operations, in the array args.
writer_args() {
  case "$2" in
    table) args=(table-stress "$1/t.qrt" --seed 11 --ops "$3" --commit-every "$4" $extra) ;;
    blob) args=(blob-stress "$1/t.qrt" --seed 11 --ops "$3" --commit-every "$4" --max-size 20000) ;;
  esac
}
write() {
  writer_args "$@"
  "$q" "${args[@]}"
}
digest() {
  case "$2" in
    table) "$q" table-digest "$1/t.qrt" $extra ;;
    blob) "$q" blob-digest "$1/t.qrt" | cksum ;;
  esac
}
# A random delay in seconds, below $1 milliseconds.
delay() { printf '0.%03d' $(((RANDOM * 32768 + RANDOM) % $1)); }

for spec in "${kinds[@]}"; do
  IFS='|' read -r kind create writer every extra <<<"$spec"
  make base "$create" || { echo "FAIL making the $kind table"; fail=1; continue; }

  # The content after each commit of the run, and how long the run takes.
  allowed=""
  for ((j = 0; j <= commits; j++)); do
    rm -rf ref && cp -r base ref
    if [ "$j" -gt 0 ]; then
      started=$(date +%s%N)
      write ref "$writer" $((j * every)) "$every" >/dev/null || { echo "FAIL the $kind reference run of $j commits"; fail=1; }
      took=$((($(date +%s%N) - started) / 1000000))
    fi
    allowed+="$(digest ref "$writer")"$'\n'
  done
  [ "$(printf '%s' "$allowed" | sort -u | wc -l)" -gt $((commits / 2)) ] ||
    { echo "FAIL the $kind run hardly changes its table"; fail=1; }
  window=$((took > 999 ? 999 : took + 1))

  for ((round = 1; round <= rounds; round++)); do
    rm -rf db && cp -r base db
    # Started straight from this shell, so that the kill reaches qrtool
    # itself and no subshell stands between.
    writer_args db "$writer" $((commits * every)) "$every"
    "$q" "${args[@]}" >/dev/null 2>&1 &
    pid=$!
    sleep "$(delay "$window")"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    what="$kind, round $round"

    case "$("$q" table-verify db/t.qrt $extra 2>&1)" in
      "ok records="*) ;;
      *) echo "FAIL table-verify after a kill ($what): $("$q" table-verify db/t.qrt $extra 2>&1 | head -n 3)"; fail=1 ;;
    esac
    now=$(digest db "$writer")
    printf '%s' "$allowed" | grep -qxF -- "$now" ||
      { echo "FAIL the content after a kill is none a commit left ($what): $now"; fail=1; }
    if [ "$writer" = table ]; then
      out=$("$q" table-stress db/t.qrt --seed 1 --ops 0 $extra 2>&1)
      case "$out" in
        "records="*) ;;
        *) echo "FAIL an index disagrees with the records after a kill ($what): $out"; fail=1 ;;
      esac
    fi
    [ -z "$(ls db | grep 'n\$2$')" ] || { echo "FAIL a journal is left after recovery ($what)"; fail=1; }
  done
done
exit $fail
