#!/usr/bin/env bash
# The payroll program in SERVER and CLIENT mode on the loopback address: a
# port another program holds, a client that finds the server by discovery,
# one that must be given the address, and one that gives up.  Every program
# has XDG folders of its own.  Arguments: the payroll program and qrtool.
set -u
p="$1"
q="$2"
. "$(dirname "$0")/lib.sh"
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fresh() {  # fresh XDG folders under $tmp/$1, the company list of ABC
  fresh_xdg "$1"
  mkdir -p "$XDG_CONFIG_HOME/Wrenware"
  printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nOvertime=1\n' \
    > "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
}
free_port() {  # a TCP port, with UDP on it and the next one, that nobody uses
  python3 - <<'PY'
import socket
while True:
    t = socket.socket(); t.bind(("0.0.0.0", 0)); port = t.getsockname()[1]
    try:
        for p in (port, port + 1):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", p)); u.close()
    except OSError:
        t.close(); continue
    t.close(); print(port); break
PY
}
export QR_NOW=2024-04-02T10:00:00 QR_LOCAL_ADDRESSES=127.0.0.1
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY
open_company='choose cmbCompany "ABC SARL (ABC)"
choose cmbOffice Bamako
choose cmbYear 2024
click btnBrowse'
login='window frmWrenLogin
type edUsername quorv
type edPassword quorv
click btnLogin'

# The server's data folder holds ABC's tables, with quorv as administrator.
fresh server
mkdir -p "$XDG_CONFIG_HOME/QuarlDB2" "$XDG_DATA_HOME/Wrenware/Solvenda"
printf '[Aliases]\nSolvenda=%s\n' "$XDG_DATA_HOME/Wrenware/Solvenda" > "$XDG_CONFIG_HOME/QuarlDB2/qrServer.init"
fixture="$(cd "$(dirname "$0")/../.." && pwd)/tests/payroll/fixtures/abc-2024.fix"
{ cat "$fixture"; printf 'company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n'; } > "$tmp/abc.fix"
"$q" payroll-create "$XDG_DATA_HOME/Wrenware/Solvenda" ABCS024 --fixture "$tmp/abc.fix" > /dev/null ||
  { echo "FAIL payroll-create"; fail=1; }
server_env=("XDG_CONFIG_HOME=$XDG_CONFIG_HOME" "XDG_DATA_HOME=$XDG_DATA_HOME" "XDG_CACHE_HOME=$XDG_CACHE_HOME"
            "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR")
port=$(free_port)

# A port another program holds: the server's start says so, the menu stays.
"$q" serve --engine echo --port "$port" --ready-file "$tmp/echo.ready" --exit-after 60000 > /dev/null 2>&1 &
echo_pid=$!
pids+=("$echo_pid")
for _ in $(seq 600); do [ -s "$tmp/echo.ready" ] && break; sleep 0.05; done
printf '%s\n%s\n%s\n' "$open_company" \
  "dialog message \"On activating server's TCP/IP transport:\\rError no: 10048 Another server is already using this IP address and port.\"" \
  'window frmPayrollMenu' > "$tmp/held.txt"
out=$(env "${server_env[@]}" timeout 60 "$p" SERVER --port "$port" --offscreen --script "$tmp/held.txt" 2>&1); rc=$?
check "0:script: ok" "$rc:$(tail -n 1 <<< "$out")" "SERVER on a port another program holds ($out)"
kill "$echo_pid"; wait "$echo_pid" 2>/dev/null

# The server serves once its company is open, and answers discovery.
printf '%s\n%s\nwindow frmSalaryBrowse\n%s\ntouch %s\nwait 30000\n' "$open_company" "$login" \
  'expect lblServer text "Mode serveur interne. WrenPayrollServer  -  Serveur: Embedded local server"' \
  "$tmp/READY" > "$tmp/server.txt"
env "${server_env[@]}" timeout 90 "$p" SERVER --port "$port" --offscreen --script "$tmp/server.txt" \
  > "$tmp/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 300); do [ -e "$tmp/READY" ] && break; sleep 0.1; done
[ -e "$tmp/READY" ] || { echo "FAIL the server is ready: $(cat "$tmp/server.out")"; fail=1; }
line=$("$q" net-discover --port "$port" --timeout 1000 | grep '^WrenPayrollServer@127\.0\.0\.1 ')
[ -n "$line" ] || { echo "FAIL net-discover finds the payroll server"; fail=1; }

# A client finds the server by discovery, logs in and reads the company.
fresh client
printf '%s\n%s\nexpect lblServerName text 127.0.0.1\n%s\nwindow frmSalaryBrowse\n%s\n%s\n%s\n' "$open_company" \
  'window frmWrenLogin' "$login" 'expect GRDSalary rows 3' \
  'expect lblServer text "Mode client. Serveur: WrenPayrollServer@127.0.0.1"' \
  'expect lblInfo text "Utilisateur courant:  \"QUORV\" connecté le 02/04/2024 à 10:00:00 heures\r"' \
  > "$tmp/client.txt"
printf '%s\n' 'click btnClose' 'window frmPayrollMenu' 'click actHelpAbout' \
  'expect lblDatabaseVersion text "Connected to DB Server Version: 2,0705\rClient: 2,0705 Linux [WrenCrypt]"' \
  'click btnGreat' 'window frmPayrollMenu' >> "$tmp/client.txt"
out=$(timeout 90 "$p" CLIENT --port "$port" --offscreen --script "$tmp/client.txt" 2>&1); rc=$?
check "0:script: ok" "$rc:$(tail -n 1 <<< "$out")" "a client that finds the server ($out)"
check "" "$(ls "$XDG_DATA_HOME/Wrenware/Solvenda")" "a client keeps no payroll tables of its own"

# No answer can come: the list says so, "Set &Local" and Retry reach the
# server, and its address is remembered.
fresh manual
printf '%s\n' "$open_company" 'window frmServerSelection' \
  'expect cmbServers current "[no servers responded to broadcast]"' 'click btnLocal' \
  'expect edServerName text "127.0.0.1"' 'click btnRetry' 'window frmWrenLogin' 'click btnCancel' \
  'window frmPayrollMenu' > "$tmp/manual.txt"
out=$(QR_LOCAL_ADDRESSES=192.0.2.1 timeout 90 "$p" CLIENT --port "$port" --offscreen --script "$tmp/manual.txt" 2>&1)
rc=$?
check "0:script: ok" "$rc:$(tail -n 1 <<< "$out")" "a client given the address by hand ($out)"
check "UseServerName=127.0.0.1" "$(grep '^UseServerName=' "$XDG_CONFIG_HOME/Wrenware/Payroll.ini")" \
  "the remembered address"
kill "$server_pid" 2>/dev/null

# No server on the port: Close gives up, nobody is logged in.
fresh none
other=$(free_port)
printf '%s\n' "$open_company" 'window frmServerSelection' \
  'expect cmbServers current "[no servers responded to broadcast]"' 'click btnClose' 'window frmPayrollMenu' \
  'expect lblInfo text "Personne connecté"' 'expect lblServer text "Mode client. Pas encore connecté à un serveur."' \
  > "$tmp/none.txt"
out=$(timeout 60 "$p" CLIENT --port "$other" --offscreen --script "$tmp/none.txt" 2>&1); rc=$?
check "0:script: ok" "$rc:$out" "a client that closes the selection"

# The selection form is one of the program's forms.
out=$(timeout 60 "$p" --offscreen --dump-form frmServerSelection 2>/dev/null)
check 'btnLocal QPushButton text="Set &Local"' "$(grep '^btnLocal ' <<< "$out")" "the selection form's dump"

# --port takes a port number.
"$p" --port 0 --offscreen > /dev/null 2>&1; check 2 "$?" "--port 0"
"$p" --port x --offscreen > /dev/null 2>&1; check 2 "$?" "--port x"
exit $fail
