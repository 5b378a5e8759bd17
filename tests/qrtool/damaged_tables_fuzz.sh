#!/usr/bin/env bash
# Damaged copies of small tables of every kind (static and variable records
# with indices, BLOBs in block chains and in heap trees, a full-text table):
# bits flipped, sectors zeroed or overwritten with bytes from elsewhere in the
# file, blocks zeroed, swapped or appended, the file cut short.  Every command
# on every copy must end with 0 or 1 within its time, an engine error must
# carry its code and name the file, no internal consistency check may fire,
# and whenever another command reports the damage, table-verify must report
# damage too.
#
# QR_FUZZ_SCALE=N runs N times as many copies (the seed stays the same, so a
# longer run repeats the short one first); the sanitizer build's slice
# damages 4 copies of each kind (QR_SMALL_SCALE).  A failing copy is kept in
# $QR_KEEP_DAMAGED (when set) for a closer look.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
scratch

scale=${QR_FUZZ_SCALE:-1}
case "$scale" in '' | *[!0-9]* | 0) echo "FAIL QR_FUZZ_SCALE=$scale is no number of at least 1"; exit 1 ;; esac
copies=$(($(whole_or_small 16 4) * scale))  # per table kind

# --- the tables ---------------------------------------------------------------------------------
mkdir kinds
{
  echo "Id,Name"
  for i in $(seq 1 150); do echo "$i,name$((i * 7 % 23))"; done
} >rows.csv
{
  echo "Id,Note"
  # Notes of i * 13 % 170 + 1 n's, padded by the shell itself.
  for i in $(seq 1 120); do
    printf -v pad '%*s' $((i * 13 % 170 + 1)) ''
    printf '%d,%s\n' "$i" "${pad// /n}"
  done
} >notes.csv
{
  echo "No,Title"
  for i in $(seq 1 80); do echo "$i,word$((i % 9)) other$((i % 4)) title$i"; done
} >titles.csv
"$q" table-create kinds/st.qrt Id:Int32 Name:ShortString:20 --index ById:Id:unique --index ByName:Name >/dev/null &&
  "$q" table-insert kinds/st.qrt <rows.csv >/dev/null &&
  "$q" table-create kinds/va.qrt Id:Int32 Note:NullString:200 --engine variable --compression smart \
    --index ById:Id:unique >/dev/null &&
  "$q" table-insert kinds/va.qrt <notes.csv >/dev/null &&
  "$q" blob-stress kinds/bs.qrt --engine simple --blobs 5 --ops 80 --max-size 30000 --seed 1 >/dev/null &&
  "$q" blob-stress kinds/bg.qrt --engine segmented --blobs 5 --ops 80 --max-size 30000 --seed 1 >/dev/null &&
  "$q" table-create kinds/ft.qrt No:Word32 Title:ShortString:40 --fulltext Title >/dev/null &&
  "$q" table-insert kinds/ft.qrt <titles.csv >/dev/null || {
  echo "FAIL making the tables"
  exit 1
}
for k in st va bs bg ft; do
  case "$("$q" table-verify kinds/$k.qrt)" in "ok "*) ;; *) echo "FAIL the sound $k table does not verify"; exit 1 ;; esac
done

# --- damage ----------------------------------------------------------------------------------------
# A small deterministic generator, so a failing copy can be made again.
rnd=12345
next() { # next N: a number in 0..N-1
  rnd=$(((rnd * 1103515245 + 12345) % 2147483648))
  r=$(((rnd / 65536) % $1))
}
put_bytes() { # put_bytes FILE OFFSET COUNT FROM-FILE FROM-OFFSET
  dd if="$4" of="$1" bs=1 skip="$5" seek="$2" count="$3" conv=notrunc 2>/dev/null
}
damage() { # damage FILE SIZE: one random damage to FILE (SIZE bytes); $what says which
  local f=$1 size=$2 blocks a b
  what=""
  blocks=$((size / 4096))
  next 8
  case $r in
    0 | 1)
      local n=$((r + 1)) i off v
      for ((i = 1; i <= n; i++)); do
        next "$size"
        off=$r
        next 8
        v=$(od -An -tu1 -j "$off" -N1 "$f")
        v=$((v))
        printf -v v '\\%03o' $(((v ^ (1 << r)) & 255))
        printf "$v" | dd of="$f" bs=1 seek="$off" conv=notrunc 2>/dev/null
        what+="bit $r of byte $off flipped; "
      done
      ;;
    2)
      next $((size / 512))
      dd if=/dev/zero of="$f" bs=512 seek="$r" count=1 conv=notrunc 2>/dev/null
      what="sector $r zeroed"
      ;;
    3)
      next $((size / 512))
      a=$r
      next $((size - 512))
      put_bytes "$f" $((a * 512)) 512 "$f.orig" "$r"
      what="sector $a overwritten with the bytes at $r"
      ;;
    4)
      next $((blocks - 1))
      a=$((r + 1))
      dd if=/dev/zero of="$f" bs=4096 seek="$a" count=1 conv=notrunc 2>/dev/null
      what="block $a zeroed"
      ;;
    5)
      next $((blocks - 1))
      a=$((r + 1))
      next $((blocks - 1))
      b=$((r + 1))
      put_bytes "$f" $((a * 4096)) 4096 "$f.orig" $((b * 4096))
      put_bytes "$f" $((b * 4096)) 4096 "$f.orig" $((a * 4096))
      what="blocks $a and $b swapped"
      ;;
    6)
      next "$blocks"
      dd if="$f.orig" bs=4096 skip="$r" count=1 2>/dev/null >>"$f"
      what="block $r appended"
      ;;
    7)
      next "$size"
      truncate -s "$r" "$f"
      what="cut to $r bytes"
      ;;
  esac
}

# --- the commands ----------------------------------------------------------------------------------
# run NAME CMD...: runs one command on the copy; sets $status, $err, $out.
# The output goes through files the shell reads itself: a command
# substitution would fork the shell once more for every command.
run() {
  local name=$1
  shift
  timeout 30 "$@" >out.txt 2>err.txt
  status=$?
  { out=$(<out.txt); err=$(<err.txt); } 2>/dev/null
  if [ $status -ne 0 ] && [ $status -ne 1 ]; then
    bad "$name ended with $status"
  fi
  case "$err" in
    *"Assertion failed"* | *Sanitizer* | *"runtime error"*)
      bad "$name: $(echo "$err" | grep -m1 -E 'Assertion failed|Sanitizer|runtime error')" ;;
  esac
  # An engine error carries its code and names the file (a key violation
  # names its index and key instead, a transaction that an earlier failure
  # left corrupt names nothing to read).
  if [ $status -ne 0 ] && [[ "$err" == *"QuarlDB:"* ]] && [[ "$err" != *"/9729]"* ]] &&
    [[ "$err" != *"/15443]"* ]]; then
    [[ "$err" =~ \[\$[0-9A-F]+/[0-9]+\] ]] || bad "$name: an error without its code: $err"
    [[ "$err" == *"$copy"* ]] || bad "$name: an error that does not name the file: $err"
  fi
}
bad() {
  echo "FAIL $kind copy $n ($what): $1"
  fail=1
  failed=1
}

# Every command on the damaged copy $copy of table kind $kind.
check_copy() {
  failed=0
  noticed=""
  # Commands that change the file work on a copy of the damaged copy.
  cp "$copy" "$copy.keep"
  run table-verify "$q" table-verify "$copy"
  verified=$status
  checks=("table-scan|$q table-scan $copy" "table-digest|$q table-digest $copy")
  case $kind in
    st | va)
      checks+=("table-find|$q table-find $copy --index ById 7" "table-recno|$q table-recno $copy --index ById 3"
        "table-estimate|$q table-estimate $copy --index ById --from 2 --to 90"
        "table-scan --index|$q table-scan $copy --index ById") ;;
    bs | bg) checks+=("blob-digest|$q blob-digest $copy") ;;
    ft) checks+=("table-search|$q table-search $copy word3") ;;
  esac
  for c in "${checks[@]}"; do
    name=${c%%|*}
    # shellcheck disable=SC2086
    run "$name" ${c#*|}
    # blob-digest reports damage on standard output.
    if [ $status -ne 0 ] && { [[ "$err" == *"QuarlDB:"* ]] || [ "$name" = blob-digest ]; }; then
      noticed="$name: ${err:-$out}"
    fi
  done
  for stress in "table-stress|--seed 1 --ops 40" "blob-stress|--seed 2 --ops 40"; do
    [ "${stress%%|*}" = blob-stress ] && [ "$kind" != bs ] && [ "$kind" != bg ] && continue
    cp "$copy.keep" "$copy"
    # shellcheck disable=SC2086
    run "${stress%%|*}" "$q" ${stress%%|*} "$copy" ${stress#*|}
    if [ $status -ne 0 ] && [[ "$err" == *"QuarlDB:"* ]]; then noticed="${stress%%|*}: $err"; fi
  done
  if [ -n "$noticed" ] && [ "$verified" = 0 ]; then
    bad "table-verify said ok, but $(echo "$noticed" | head -2)"
  fi
  if [ $failed = 1 ] && [ -n "${QR_KEEP_DAMAGED:-}" ]; then
    mkdir -p "$QR_KEEP_DAMAGED" && cp "$copy.keep" "$QR_KEEP_DAMAGED/${kind}_$n.qrt"
  fi
}

for kind in st va bs bg ft; do
  copy=$tmp/d_$kind.qrt
  cp kinds/$kind.qrt "$copy.orig"
  size=$(stat -c %s "$copy.orig")
  # The last blocks missing, as a copy cut short leaves a file (a full-text
  # table once lost key buffers on the way out of table-search).
  for n in 1 2 3; do
    cp "$copy.orig" "$copy"
    truncate -s $((size - n * 4096)) "$copy"
    what="the last $n blocks cut off"
    check_copy
  done
  for ((n = 1; n <= copies; n++)); do
    cp "$copy.orig" "$copy"
    damage "$copy" "$size"
    check_copy
  done
done
exit $fail
