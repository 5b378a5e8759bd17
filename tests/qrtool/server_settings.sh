#!/usr/bin/env bash
# qrtool srv-home, srv-settings, srv-ini-get, srv-ini-set and srv-info: where
# the settings and alias files are looked up, loading and saving through a
# server manager, the value rules of the settings file, a save killed with
# SIGKILL at random moments (the old file whole or the new one complete),
# random files that never crash the loader, and the information plug-in.
set -u
q="$1"
. "$(dirname "$0")/check.sh"
tmp=$(mktemp -d)
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$tmp"' EXIT
cd "$tmp"
mkdir H etc1 etc2
export XDG_CONFIG_HOME="$tmp/H"
export XDG_CONFIG_DIRS="$tmp/etc1:relative/ignored:$tmp/etc2"

# Where the files live.
out=$("$q" srv-home)
case "$out" in
  "ok config=$tmp/H/QuarlDB2/Default/"*"/ settings=$tmp/H/QuarlDB2/Default/"*"/qrtool.qrdbworksettings alias-file=none") ;;
  *) echo "FAIL srv-home: [$out]"; fail=1 ;;
esac
check "ok config=$tmp/H/QuarlDB2/Default/Demo/ settings=$tmp/H/QuarlDB2/Default/Demo/qrtool.qrdbworksettings alias-file=none" \
  "$("$q" srv-home /CONFIG:Demo)" "a named configuration folder"
check "ok config=$tmp/H/QuarlDB2/Default/%2E%2E/ settings=$tmp/H/QuarlDB2/Default/%2E%2E/qrtool.qrdbworksettings alias-file=none" \
  "$("$q" srv-home -config:..)" "a configuration name cannot climb out"
# The alias file: qrServer.init before qrServer.qrdbworksettings, the user's
# folder before the system's, the system's in order.
mkdir -p etc1/QuarlDB2 etc2/QuarlDB2 H/QuarlDB2
touch etc1/QuarlDB2/qrServer.qrdbworksettings
alias_file() { "$q" srv-home /CONFIG:Demo | sed 's/.* alias-file=//'; }
check "$tmp/etc1/QuarlDB2/qrServer.qrdbworksettings" "$(alias_file)" "settings file as alias file"
touch etc2/QuarlDB2/qrServer.init
check "$tmp/etc2/QuarlDB2/qrServer.init" "$(alias_file)" "an init file anywhere wins"
touch H/QuarlDB2/qrServer.init
check "$tmp/H/QuarlDB2/qrServer.init" "$(alias_file)" "the user's folder first"
rm -r H/QuarlDB2 etc1/QuarlDB2 etc2/QuarlDB2

defaults='  ServerName=
  MaxRAM=-1
  TempStorePath=
  TempStoreSize=-1
  JournalEngineClass=Tqr1xRollbackJournalEngine
  Options='
check "$defaults
ok secure=0 aliases=0" "$("$q" srv-settings --default)" "defaults without a file"
: > empty.ini
check "$defaults
ok secure=0 aliases=0" "$("$q" srv-settings empty.ini)" "an empty file is an empty INI file"

# Aliases, duplicates (the first path stays), options in both spellings.
printf '[ServerEngine_AliasHandler]\r\nAliases_Value=Pay=/srv/pay;\r\n' > a.ini
check "$defaults
  alias Pay=/srv/pay
ok secure=0 aliases=1" "$("$q" srv-settings a.ini)" "an alias"
printf '[serverengine]\nOptionsCount_Value=2\nOptions1_Value=closeinactivetables\nOptions2_Value=seoIsSecure\nMaxRAM_Default=64\n[SERVERENGINE_ALIASHANDLER]\nAliases_Value=b=/2;A=/1;B=/3;noequals;\n' > b.ini
check "  ServerName=
  MaxRAM=64
  TempStorePath=
  TempStoreSize=-1
  JournalEngineClass=Tqr1xRollbackJournalEngine
  Options=CloseInactiveTables,IsSecure
  alias A=/1
  alias b=/2
ok secure=1 aliases=2" "$("$q" srv-settings b.ini)" "options, a stored default, duplicate aliases"

# Saving: --set after loading, then a fresh run reads what was saved; the
# default file the same way.
check "ok secure=1 aliases=2" "$("$q" srv-settings b.ini --set MaxRAM=12 --set Options=ReadOnly --set 'ServerName=Box 1' --save c.ini | tail -n 1)" "save"
check "  ServerName=Box 1
  MaxRAM=12
  TempStorePath=
  TempStoreSize=-1
  JournalEngineClass=Tqr1xRollbackJournalEngine
  Options=ReadOnly
  alias A=/1
  alias b=/2
ok secure=0 aliases=2" "$("$q" srv-settings c.ini)" "saved settings load"
case "$(cat c.ini)" in
  "[ServerEngine_AliasHandler]"*"Options1_Value=seoReadOnly"*) ;;
  *) echo "FAIL saved file: $(head -c 300 c.ini)"; fail=1 ;;
esac
"$q" srv-settings c.ini --save --default > /dev/null
check "  MaxRAM=12" "$("$q" srv-settings --default | sed -n 2p)" "the default file"
check "ok secure=0 aliases=0" "$("$q" srv-settings empty.ini --save --default | tail -n 1)" "defaults saved over it"
check "  MaxRAM=-1" "$("$q" srv-settings --default | sed -n 2p)" "the default file replaced"
ls "$tmp"/H/QuarlDB2/Default/*/*.tmp 2>/dev/null && { echo "FAIL a temporary file stayed"; fail=1; }

# Failures: error=CODE TEXT and exit 1.
printf '\001\002garbage' > bin.ini
"$q" srv-settings bin.ini > out.txt; rc=$?
check 1 "$rc" "an unreadable old binary file exits 1"
case "$(cat out.txt)" in "error="*) ;; *) echo "FAIL binary file: $(cat out.txt)"; fail=1 ;; esac
printf '[ServerEngine]\nMaxRAM_Value=lots\n' > bad.ini
case "$("$q" srv-settings bad.ini)" in
  "error="*"Error loading ServerEngine settings. Please delete the settings file and restart the server"*) ;;
  *) echo "FAIL bad value: $("$q" srv-settings bad.ini)"; fail=1 ;;
esac
printf '[ServerEngine]\nActive_Value=TRUE\n' > active.ini
case "$("$q" srv-settings active.ini --set MaxRAM=1)" in
  "error="*"must be inactive"*) ;;
  *) echo "FAIL an engine the file started refuses property changes: $("$q" srv-settings active.ini --set MaxRAM=1)"; fail=1 ;;
esac
# A value that would break the file's lines is refused; what was stored
# before it is still written, and the file stays readable.
"$q" srv-settings a.ini --set "ServerName=two
lines" --save nl.ini > out.txt; rc=$?
check 1 "$rc" "a value holding a line break is refused"
case "$(cat out.txt)" in "error=9986 "*) ;; *) echo "FAIL line break: $(cat out.txt)"; fail=1 ;; esac
check "ok secure=0 aliases=1" "$("$q" srv-settings nl.ini | tail -n 1)" "the part stored before it"

# Single values: hex streams, TRUE/FALSE, the absent marker, defaults.
check ok "$("$q" srv-ini-set w.ini S K --stream 0aff)" "stream"
check "ok value=0AFF" "$("$q" srv-ini-get w.ini s k)" "stream read back"
"$q" srv-ini-set w.ini S T TRUE > /dev/null
"$q" srv-ini-set w.ini S F false > /dev/null
"$q" srv-ini-set w.ini S A '$$ytre' > /dev/null
check "ok value=1 ok value=0 ok value=dflt ok value=dflt" \
  "$(echo $("$q" srv-ini-get w.ini S T; "$q" srv-ini-get w.ini S F; "$q" srv-ini-get w.ini S A dflt; "$q" srv-ini-get w.ini Other K dflt))" "value rules"
check "ok value=dflt" "$("$q" srv-ini-get w.ini '' K dflt)" "an empty section reads the default"
check "$(printf '[S]\nK_Value=0AFF\nT_Value=TRUE\nF_Value=false\nA_Value=$$ytre\n')" "$(cat w.ini)" "the file as written"

# A save killed at random moments: the file is the old one whole or the new
# one complete.  The file is large enough that a write takes a while.
awk 'BEGIN { print "[S]"; for (i = 0; i < 150000; i++) printf "Key%d_Value=%040d\n", i, i; print "Marker_Value=old" }' > big.ini
cp big.ini old.ini
cp big.ini expected.ini
"$q" srv-ini-set expected.ini S Marker new > /dev/null
oldsum=$(cksum < old.ini); newsum=$(cksum < expected.ini)
[ "$oldsum" != "$newsum" ] || { echo "FAIL the save changes nothing"; fail=1; }
seen_old=0; seen_new=0
for i in $(seq 1 ${QR_KILL_ROUNDS:-12}); do
  cp old.ini big.ini
  "$q" srv-ini-set big.ini S Marker new > /dev/null &
  pid=$!
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  sum=$(cksum < big.ini)
  if [ "$sum" = "$oldsum" ]; then seen_old=$((seen_old + 1))
  elif [ "$sum" = "$newsum" ]; then seen_new=$((seen_new + 1))
  else echo "FAIL round $i: a killed save left a mixed file ($(wc -c < big.ini) bytes)"; fail=1
  fi
done
echo "killed saves: old $seen_old, new $seen_new"

# Random files: the loader answers ok or an error, never a crash.
for i in $(seq 1 ${QR_FUZZ_ROUNDS:-20}); do
  head -c $((RANDOM % 3000)) /dev/urandom > r.ini
  [ $((i % 3)) = 0 ] && { printf '[ServerEngine]\nMaxRAM_Value=' ; head -c 2000 /dev/urandom | tr -d '\n'; } > r.ini
  "$q" srv-settings r.ini > out.txt 2>&1; rc=$?
  if [ "$rc" != 0 ] && [ "$rc" != 1 ]; then echo "FAIL random file $i: exit $rc"; cp r.ini "/tmp/qr-settings-crash-$i.ini"; fail=1; fi
done

# The information plug-in.
out=$("$q" srv-info version)
case "$out" in "ok version=20705 text=2.07Release ("*")") ;; *) echo "FAIL version: [$out]"; fail=1 ;; esac
text=${out#*text=}
check 17 "${#text}" "the version text is 17 characters"
check "  Aliases
  ServerEngine
  ServerInfoPlugin
ok count=3" "$("$q" srv-info names)" "names"
out=$("$q" srv-info stats NOPE names new-guid new-guid instance instance time utc); rc=$?
check 1 "$rc" "a failing query exits 1"
check "error=8712 Could not find object." "$(echo "$out" | sed -n 1p)" "unknown component"
check "ok count=3" "$(echo "$out" | sed -n 5p)" "the next query still runs"
g1=$(echo "$out" | sed -n 6p); g2=$(echo "$out" | sed -n 7p); i1=$(echo "$out" | sed -n 8p); i2=$(echo "$out" | sed -n 9p)
[ "$g1" != "$g2" ] || { echo "FAIL two new GUIDs are equal"; fail=1; }
check "$i1" "$i2" "the instance GUID stays"
case "$g1" in "ok new-guid={"????????-????-????-????-????????????"}") ;; *) echo "FAIL guid form: $g1"; fail=1 ;; esac
case "$(echo "$out" | sed -n 10p)" in "ok time="????-??-??" "??:??:??.???) ;; *) echo "FAIL time: $out"; fail=1 ;; esac
case "$(echo "$out" | sed -n 11p)" in "ok utc="????-??-??" "??:??:??.???" weekday="[0-6]) ;; *) echo "FAIL utc: $out"; fail=1 ;; esac
out=$("$q" srv-info all)
check "  Aliases" "$(echo "$out" | sed -n 1p)" "all: first component"
check "  0" "$(echo "$out" | sed -n 3p)" "all: the alias handler has no statistics"
check "ok count=$(( $(echo "$out" | wc -l) - 1 ))" "$(echo "$out" | tail -n 1)" "all: the count"
check "ok count=0" "$("$q" srv-info stats aliases)" "a component without statistics"
exit $fail
