#!/usr/bin/env bash
# The payroll program as a process: its arguments, the first start's files,
# the single instance, the VNC platform without a display, SIGTERM, and the
# dump of a form.  Arguments: the payroll program and qrtool.
set -u
p="$1"
q="$2"
. "$(dirname "$0")/lib.sh"
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
export QR_NOW=2024-04-02T10:00:00
unset QT_QPA_PLATFORM DISPLAY WAYLAND_DISPLAY

"$p" --help > "$tmp/help" 2>&1; check 0 "$?" "--help exits 0"
grep -q -- '--dump-form NAME' "$tmp/help" || { echo "FAIL --help lists --dump-form"; fail=1; }
"$p" --no-such-option > /dev/null 2>&1; check 2 "$?" "an unknown option"
QR_NOW=yesterday "$p" --offscreen > /dev/null 2>&1; check 2 "$?" "a QR_NOW that is no time"

# First start: the alias file and the company list are written, and the
# main form opens on the demonstration company.
fresh_xdg first
cat > "$tmp/first.txt" <<'S'
window frmPayrollMenu
expect frmPayrollMenu title "Wrenware Gestion de Salaire"
expect lblServer text "Mode serveur interne. Pas encore connecté à un serveur."
expect cmbCompany current "Société de démonstration (DEM)"
expect cmbYear items "2023|2024|2025"
S
out=$(timeout 60 "$p" --offscreen --script "$tmp/first.txt" 2>"$tmp/err"); rc=$?
check "0:script: ok" "$rc:$out" "the first start's main form"
check "[Aliases]
Solvenda=$XDG_DATA_HOME/Wrenware/Solvenda" "$(cat "$XDG_CONFIG_HOME/QuarlDB2/qrServer.init")" "qrServer.init"
check "[DEM]
Name=Société de démonstration
Offices=Bamako
Years=2023;2024;2025
Overtime=1" "$(cat "$XDG_CONFIG_HOME/Wrenware/Companies.ini")" "Companies.ini"
[ -d "$XDG_DATA_HOME/Wrenware/Solvenda" ] || { echo "FAIL the data folder is made"; fail=1; }
check 700 "$(stat -c %a "$XDG_RUNTIME_DIR/Wrenware")" "the runtime folder is the user's alone"
check 600 "$(stat -c %a "$XDG_RUNTIME_DIR/Wrenware/VAVozuvov.lock")" "the lock is the user's alone"
# A second start keeps the files as they are.
echo "; kept" >> "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
out=$(timeout 60 "$p" --offscreen --script "$tmp/first.txt" 2>/dev/null)
check "script: ok" "$out" "the second start"
check "; kept" "$(tail -n 1 "$XDG_CONFIG_HOME/Wrenware/Companies.ini")" "the company list is not written again"

# A failing script: the failing line, exit 1.
printf 'window frmPayrollMenu\nexpect btnBrowse text Nope\n' > "$tmp/fails.txt"
out=$(timeout 60 "$p" --offscreen --script "$tmp/fails.txt" 2>/dev/null); rc=$?
check '1:FAIL line 2: expect btnBrowse text Nope: btnBrowse text is "&Salariés"
script: failed' "$rc:$out" "a failing script"
# "&Quitter" ends the program: as the last step, or before the steps left.
out=$(printf 'window frmPayrollMenu\nclick btnExit\n' | timeout 60 "$p" --offscreen --script - 2>/dev/null); rc=$?
check "0:script: ok" "$rc:$out" "a script ending with Quitter"
out=$(printf 'click btnExit\nwait 10000\nwindow frmPayrollMenu\n' | timeout 60 "$p" --offscreen --script - 2>/dev/null); rc=$?
check "1:FAIL: the program ended before the script did
script: failed" "$rc:$out" "a script with steps after Quitter"
# The script from standard input, and the run mode's incident answered.
out=$(printf '%s\n' 'dialog error "Wrenware Program Incident...\r\rError message: Unknown commandline parameter: \"X\"..." -> no' \
  'window frmPayrollMenu' | timeout 60 "$p" X --offscreen --script - 2>/dev/null); rc=$?
check "0:script: ok" "$rc:$(tail -n 1 <<< "$out")" "an unknown run mode"

# The company list of the company issue: a browse, its login and log-off.
fresh_xdg company
mkdir -p "$XDG_CONFIG_HOME/Wrenware"
printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\nOvertime=1\n' \
  > "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
cat > "$tmp/browse.txt" <<'S'
choose cmbCompany "ABC SARL (ABC)"
choose cmbOffice Bamako
choose cmbYear 2024
click btnBrowse
dialog confirm "Did you select the right company, office and year?..." -> yes
window frmWrenLogin
type edUsername quorv
type edPassword quorv
click btnLogin
dialog message "Selectionnez d'abord le bouton 'Employeur' ou 'Restaurer'\rpour enregistrer et valider les données fondamentales de la societé!"
expect lblInfo text "Utilisateur courant:  \"QUORV\" connecté le 02/04/2024 à 10:00:00 heures\r"
expect cmbCompany enabled 0
expect lblServer text "Mode serveur interne. Serveur: Embedded local server"
click btnLogOff
dialog confirm "Confirmez la déconnection!" -> yes
expect lblInfo text "Personne connecté"
S
out=$(timeout 120 "$p" --offscreen --script "$tmp/browse.txt" 2>/dev/null); rc=$?
check "0:script: ok" "$rc:$(tail -n 1 <<< "$out")" "browse, login and log-off"
check "company.AdminUserName=quorv" "$("$q" payroll-dump "$XDG_DATA_HOME/Wrenware/Solvenda" ABCS024 | grep '^company.AdminUserName=')" \
  "the company record's administrator"

# Refused logins against a company record with users of its own, and an
# office whose position makes the prefix too long.
fresh_xdg users
mkdir -p "$XDG_CONFIG_HOME/Wrenware" "$XDG_DATA_HOME/Wrenware/Solvenda"
printf '[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes;O3;O4;O5;O6;O7;O8;O9;O10;O11\nYears=2024;2025\n' \
  > "$XDG_CONFIG_HOME/Wrenware/Companies.ini"
printf '[Aliases]\nSolvenda=%s\n' "$XDG_DATA_HOME/Wrenware/Solvenda" > "$tmp/alias"
mkdir -p "$XDG_CONFIG_HOME/QuarlDB2" && cp "$tmp/alias" "$XDG_CONFIG_HOME/QuarlDB2/qrServer.init"
fixture="$(cd "$(dirname "$0")/../.." && pwd)/tests/payroll/fixtures/abc-2024.fix"
{ grep -v '^company\.\(AdminUser\|SocContrib\)' "$fixture"
  printf 'company.SocContrib=3.6\ncompany.NormalUserName=PAIE\ncompany.NormalUserPwd=p2\n'
  printf 'company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n'; } > "$tmp/users.fix"
"$q" payroll-create "$XDG_DATA_HOME/Wrenware/Solvenda" ABCS024 --fixture "$tmp/users.fix" > /dev/null
cat > "$tmp/users.txt" <<'S'
choose cmbCompany "ABC SARL (ABC)"
choose cmbOffice Bamako
choose cmbYear 2024
click btnBrowse
window frmWrenLogin
type edUsername PAIE
type edPassword P2
click btnLogin
dialog error "Password not recognized!"
window frmWrenLogin
type edUsername ""
type edPassword ""
click btnLogin
dialog error "An empty UserID is not recommended!"
window frmPayrollMenu
choose cmbOffice O11
click btnBrowse
dialog error "Le préfixe des tableaux \"ABCS1024\" n'a pas 7 caractères!"
window frmPayrollMenu
S
out=$(timeout 120 "$p" --offscreen --script "$tmp/users.txt" 2>/dev/null); rc=$?
check '0:dialog error: Password not recognized! -> ok
dialog error: An empty UserID is not recommended! -> ok
dialog error: Le préfixe des tableaux \"ABCS1024\" n'"'"'a pas 7 caractères! -> ok
script: ok' "$rc:$out" "refused logins and prefixes"

# "Sauvegarder" and "Restaurer" run the company's backup and restore drivers:
# the archive is written in the chosen folder, and the restore brings back
# the same tables.
mkdir -p "$tmp/bk"
before=$("$q" payroll-dump "$XDG_DATA_HOME/Wrenware/Solvenda" ABCS024)
for button in btnBackUp btnRestore; do
  { printf 'choose cmbCompany "ABC SARL (ABC)"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\nclick %s\n' "$button"
    printf 'window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\nfile %s\n' "$tmp/bk"
    [ "$button" = btnRestore ] && printf 'dialog confirm "Ce backup trouvé:..." -> yes\n'
    printf 'dialog info "Backup operation successfully completed!"\nwindow frmPayrollMenu\n'; } > "$tmp/$button.txt"
  out=$(timeout 120 "$p" --offscreen --script "$tmp/$button.txt" 2>/dev/null); rc=$?
  check "0:script: ok" "$rc:$(tail -n 1 <<< "$out")" "$button runs its driver"
done
check 1 "$(ls "$tmp/bk" | grep -c '^ABCS024!\.ZIP$')" "the backup's archive"
check "$before" "$("$q" payroll-dump "$XDG_DATA_HOME/Wrenware/Solvenda" ABCS024)" "the restore gives the same tables"

# Single instance: a second start beside a running one ends at once with 0,
# and the first is told.  The first waits eighteen seconds (two waits: a
# script step lasts ten at most), thirty times what the second start takes on
# a quiet machine, so a busy one still starts the second while the first runs.
fresh_xdg single
printf 'window frmPayrollMenu\nwait 9000\nwait 9000\n' > "$tmp/wait.txt"
timeout 60 "$p" --offscreen --script "$tmp/wait.txt" > "$tmp/first.out" 2>/dev/null &
pids+=($!)
first=$!
for _ in $(seq 600); do [ -S "$XDG_RUNTIME_DIR/Wrenware/VAVozuvov.sock" ] && break; sleep 0.1; done
timeout 60 "$p" --offscreen > /dev/null 2>&1; check 0 "$?" "the second start ends by itself with 0"
wait "$first"; check 0 "$?" "the first start's script"
check "activated by a second start
script: ok" "$(cat "$tmp/first.out")" "the first start's transcript"
# A runtime folder that is not the user's own: no lock is made.
fresh_xdg shared
mkdir -p "$XDG_RUNTIME_DIR/Wrenware" && chmod 000 "$XDG_RUNTIME_DIR/Wrenware"
if [ "$(id -u)" != 0 ]; then
  out=$(timeout 20 "$p" --offscreen 2>&1); rc=$?
  check "1:payroll: Error creating mutex" "$rc:$out" "a runtime folder the lock cannot be made in"
fi
chmod 700 "$XDG_RUNTIME_DIR/Wrenware"

# Without a display: VNC on the loopback address, a greeting of protocol
# 3.8, and SIGTERM ends the program with 0.
fresh_xdg vnc
timeout 60 "$p" > "$tmp/vnc.out" 2>"$tmp/vnc.err" &
vnc=$!
pids+=($vnc)
for _ in $(seq 600); do grep -q 'VNC at' "$tmp/vnc.out" && break; sleep 0.1; done
port=$(sed -n 's/^payroll: no display; the window is served over VNC at 127\.0\.0\.1:\([0-9]*\) (a VNC viewer on this machine, or an SSH tunnel)$/\1/p' "$tmp/vnc.out")
[ -n "$port" ] || { echo "FAIL the VNC line: $(cat "$tmp/vnc.out" "$tmp/vnc.err")"; fail=1; }
if [ -n "$port" ]; then
  greeting=$(timeout 10 python3 - "$port" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
def read(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise SystemExit("closed")
        b += c
    return b
print(read(12).decode().strip())
s.sendall(b"RFB 003.008\n")
print("types", list(read(read(1)[0])))
s.sendall(b"\x01")
print("result", struct.unpack(">I", read(4))[0])
s.sendall(b"\x01")
w, h = struct.unpack(">HH", read(4))
print("screen", w, h)
read(16)
read(struct.unpack(">I", read(4))[0])
# 32-bit pixels, raw encoding, the whole screen: the frame comes through the door.
s.sendall(struct.pack(">Bxxx", 0) + struct.pack(">BBBBHHHBBBxxx", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
s.sendall(struct.pack(">BxHi", 2, 1, 0))
s.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, w, h))
kind, _, rects = struct.unpack(">BBH", read(4))
x, y, rw, rh, encoding = struct.unpack(">HHHHi", read(12))
read(rw * rh * 4)
print("update", kind, rects, rw, rh, encoding)
PY
)
  check "RFB 003.008
types [1]
result 0
screen 1280 1024
update 0 1 1280 1024 0" "$greeting" "the VNC handshake and a frame"
  # Nothing listens on another address than the loopback one (ss comes
  # with iproute2, when it is there).
  command -v ss > /dev/null && others=$(ss -ltnH 2>/dev/null | awk '{print $4}' | grep -E ":59[0-9][0-9]$" | grep -v -E '^(127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]):' || true)
  check "" "${others:-}" "the VNC ports listen on 127.0.0.1 only"
fi
kill -TERM "$vnc"
wait "$vnc"; check 0 "$?" "SIGTERM ends the program with 0"

# The dump of a form.
fresh_xdg dump
out=$(timeout 60 "$p" --offscreen --dump-form frmPayrollMenu 2>/dev/null); rc=$?
check 0 "$rc" "--dump-form exits 0"
line=$(grep '^btnBrowse ' <<< "$out")
check 'btnBrowse QPushButton text="&Salariés" tip="Gestion de la base de données, ajouter, modifier et entretien des données"' \
  "$line" "the dump's line of btnBrowse"
check "frmPayrollMenu QMainWindow text=\"Wrenware Gestion de Salaire\"" "$(head -n 1 <<< "$out")" "the dump's first line"
out=$(timeout 60 "$p" --offscreen --dump-form frmWrenLogin 2>/dev/null)
grep -q '^edPassword QLineEdit tip="Remplir avec votre mot de passe"$' <<< "$out" || { echo "FAIL the login form's dump: $out"; fail=1; }
timeout 60 "$p" --offscreen --dump-form frmNothing > /dev/null 2>&1; check 2 "$?" "--dump-form of an unknown form"
exit $fail
