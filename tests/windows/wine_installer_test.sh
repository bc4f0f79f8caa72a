#!/usr/bin/env bash
# The installer and the installed service under Wine's service manager, read back the way Windows
# tools read them (tests/windows/installer_probe.cpp, cross-built here).
#  1. Silent installation (/S /ADMINPRIVATE) over a kept configuration: the service answers DNS on
#     the configured loopback port; it starts automatically, delayed, and has its description (the
#     registration of `sorvanta install` itself is unchanged); sorvanta.exe and the installer carry
#     the version resource and the icon; the Start Menu entries and the uninstall entry are there.
#     A simulated reboot (wineserver -k, wineboot -r) brings the service back and it answers DNS;
#     it is paused, continued and stopped with the program's own commands. The silent uninstaller
#     removes the service, the firewall rules, the Start Menu entries, the uninstall entry and the
#     program files, and keeps the data.
#     Wine's netsh is a stub and its service manager drops failure actions, so neither the firewall
#     rules nor the recovery can be observed here: netsh.exe and sc.exe are replaced, for the
#     installer only, by the probe, which records their command lines; the test compares them with
#     the exact commands it expects.
#  2. Interactive reinstallation (its pages driven by the probe; Wine's null display driver) with
#     an admin profile present: the last page says the password is unchanged, and no DNS warning.
#  3. Interactive first installation: a random InitialPassword is written and shown in a read-only
#     field whose Copy button puts it on the clipboard; the service cannot start (a stand-in holds
#     its name, so nothing listens on the default ports), and the last page warns that DNS does not
#     answer on port 53.
# Usage: wine_installer_test.sh <sorvanta-setup.exe> <version> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
setup=$1
version=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

# No desktop menu entries on the Linux side for the installer's shortcuts.
overrides="mscoree,mshtml=;winemenubuilder.exe=d"
source "$(dirname "$0")/wine_common.sh"
# A fresh prefix is set up alone, and that session ends completely, before anything else starts:
# requests could otherwise reach either of two service managers at random.
wine_prefix "$overrides"
# Windows for the interactive runs without a display; a delayed automatic start 3 s after boot
# instead of Windows' two minutes.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
"$wine" reg add 'HKLM\System\CurrentControlSet\Control' /v AutoStartDelay /t REG_DWORD /d 3000 /f >/dev/null 2>&1
"$wineserver" -w

ok() { echo "ok: $1"; }
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }
check() {  # check <description> <wanted> <got>
  if [[ $3 == "$2" ]]; then ok "$1"; else fail "$1: want '$2', got '$3'"; fi
}

probe_src=$here/installer_probe.cpp
mkdir -p "$WINEPREFIX/drive_c/probe"
if ! x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static "$probe_src" -o "$WINEPREFIX/drive_c/probe/installer_probe.exe" \
  -lversion -lole32 -luuid -lshell32 -ladvapi32 -luser32 2>"$work/probe-build.log"; then
  echo "FAILED: the probe does not build"; cat "$work/probe-build.log"; exit 1
fi
probe() { timeout 120 "$wine" 'C:\probe\installer_probe.exe' "$@" 2>/dev/null | tr -d '\r'; }
# The recording stand-ins: used only where WINEDLLOVERRIDES prefers them (the installer's runs);
# everything else gets Wine's own netsh and sc.
system32=$WINEPREFIX/drive_c/windows/system32
cp "$WINEPREFIX/drive_c/probe/installer_probe.exe" "$system32/netsh.exe"
cp "$WINEPREFIX/drive_c/probe/installer_probe.exe" "$system32/sc.exe"
recorded() {  # recorded <name> <command...>: runs with the stand-ins, their commands into $work/<name>
  SV_RECORD="C:\\$1.txt" WINEDLLOVERRIDES="$overrides;netsh.exe,sc.exe=n" timeout 300 "${@:2}"
  tr -d '\r' <"$WINEPREFIX/drive_c/$1.txt" >"$work/$1.txt" 2>/dev/null
}

dns=$(freeport) upstream=$(freeport)
python3 "$here/fake_upstream.py" --udp "$upstream" --limit 900 &
pids+=($!)
root=$WINEPREFIX/drive_c/ProgramData/Kalnor/Sorvanta
mkdir -p "$root/data"
# A configuration made beforehand (the installer keeps it), with no blocklist sources so that the
# start does not wait for an update service.
cat >"$root/config.properties" <<CONF
DnsPort=$dns
BlockServerListen=127.0.0.1:0
HttpListen=127.0.0.1:0
RelayNameServer=127.0.0.1
RelayNameServerPort=$upstream
UpdateIndexURL=http://127.0.0.1:9/index
UpdateChunkBaseURL=http://127.0.0.1:9/
InitialPassword=installer-test
BlocklistSources=
CONF

holder=""
hold() {  # Wine ends its service manager with the last ordinary process: keep one alive.
  "$wine" cmd /c "ping -n 600 127.0.0.1 >NUL" >/dev/null 2>&1 &
  holder=$!
  pids+=("$holder")
}
hold

installer=$work/sorvanta-setup-$version.exe
cp "$setup" "$installer"
program="$WINEPREFIX/drive_c/Program Files/Kalnor/Sorvanta"
programw='C:\Program Files\Kalnor\Sorvanta'

echo "== 1. silent installation"
recorded install "$wine" "$installer" /S /ADMINPRIVATE >"$work/setup.log" 2>&1
[[ -f $program/sorvanta.exe ]] && ok "installed into Program Files" || fail "no sorvanta.exe in Program Files"
grep -q "InitialPassword=installer-test" "$root/config.properties" && ok "the existing configuration is kept" ||
  fail "config.properties was changed"

sv() { timeout 120 "$wine" "$program/sorvanta.exe" "$@" 2>&1 | tr -d '\r'; }
state() { timeout 120 "$wine" sc query sorvanta 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p'; }
waitstate() {  # waitstate <state>: until the service manager reports it (at most a minute)
  local got
  for _ in $(seq 1 60); do got=$(state); [[ $got == "$1" ]] && return 0; sleep 1; done
  echo "service state: '$got'"; return 1
}
relayed() { dig @127.0.0.1 -p "$dns" +time=2 +tries=1 +short allowed.example.org A 2>/dev/null; }
answers() {  # answers <what>: until the service answers a relayed name (at most two minutes)
  for _ in $(seq 1 120); do
    if [[ $(relayed) == 192.0.2.7 ]]; then ok "$1"; return 0; fi
    sleep 1
  done
  fail "$1: no DNS answer"; "$wine" sc query sorvanta 2>&1 | tr -d '\r'; tail -20 "$root/logs/sorvanta.log" 2>/dev/null
  return 1
}
answers "DNS answered by the service"
waitstate RUNNING && ok "the service manager reports it running" || fail "not running after the installation"

service=$(probe service sorvanta)
check "automatic start" "start=2" "$(grep '^start=' <<<"$service")"
# Wine's service manager has no call for the delayed start; it reads the registry value that
# Windows keeps for it, which the installer then writes.
if grep -q '^delayed=1$' <<<"$service" ||
  "$wine" reg query 'HKLM\System\CurrentControlSet\Services\sorvanta' /v DelayedAutostart 2>/dev/null | grep -q '0x1'; then
  ok "delayed start"
else
  fail "no delayed start: $service"
fi
check "the service's description" \
  "description=Filtering DNS name server for the home or office network: answers blocked names with this computer's block server and relays the rest. Web admin at http://localhost:8053/." \
  "$(grep '^description=' <<<"$service")"
check "registered by sorvanta install: display name" "display=Kalnor Sorvanta Server" "$(grep '^display=' <<<"$service")"
check "registered by sorvanta install: command line" "command=\"$programw\\sorvanta.exe\" is auto-started" \
  "$(grep '^command=' <<<"$service")"

sc='"C:\windows\system32\sc.exe"'
netsh='"C:\windows\system32\netsh.exe" advfirewall firewall'
rule() {  # rule <name> <protocol> <port> <profile>: the commands that (re)create one rule
  echo "$netsh delete rule name=\"$1\""
  echo "$netsh add rule name=\"$1\" dir=in action=allow program=\"$programw\\sorvanta.exe\" protocol=$2 localport=$3 profile=$4 enable=yes"
}
want=$(
  echo "$sc failure sorvanta reset= 86400 actions= restart/5000/restart/10000/restart/60000"
  rule "Sorvanta DNS (UDP)" UDP 53 private,domain
  rule "Sorvanta DNS (TCP)" TCP 53 private,domain
  rule "Sorvanta block server" TCP 80 private,domain
  rule "Sorvanta admin" TCP 8053 private
)
if [[ $(cat "$work/install.txt" 2>/dev/null) == "$want" ]]; then
  ok "recovery and firewall commands (admin on private networks only)"
else
  fail "recovery and firewall commands:"; diff <(echo "$want") "$work/install.txt"
fi

for file in "$program/sorvanta.exe" "$installer"; do
  name=$(basename "$file")
  cp "$file" "$WINEPREFIX/drive_c/probe/$name.copy"
  info=$(probe version "C:\\probe\\$name.copy")
  for line in ProductName=Sorvanta CompanyName=Kalnor "FileVersion=$version" "ProductVersion=$version" "fixed=$version.0"; do
    grep -qxF "$line" <<<"$info" || fail "$name: no $line in its version resource: $info"
  done
  [[ $(sed -n 's/^icons=//p' <<<"$info") -ge 1 ]] && ok "$name: version resource and icon" || fail "$name: no icon"
done

menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
grep -qF "URL=http://localhost:8053/" "$menu/Sorvanta Admin.url" 2>/dev/null && ok "Start Menu: Sorvanta Admin" ||
  fail "Start Menu: no Sorvanta Admin opening http://localhost:8053/"
check "Start Menu: Sorvanta Log Folder" 'target=C:\ProgramData\Kalnor\Sorvanta\logs' \
  "$(probe shortcut 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Sorvanta Log Folder.lnk')"

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sorvanta'
entry=$("$wine" reg query "$uninstall_key" 2>/dev/null | tr -d '\r')
for value in "DisplayName    REG_SZ    Sorvanta" "DisplayVersion    REG_SZ    $version" "Publisher    REG_SZ    Kalnor" \
  "DisplayIcon    REG_SZ    $programw\\sorvanta.exe,0" "UninstallString    REG_SZ    \"$programw\\uninstall.exe\""; do
  grep -qF "$value" <<<"$entry" && ok "uninstall entry: $value" || fail "uninstall entry lacks '$value'"
done
# EstimatedSize is in KiB: the two program files, rounded.
size=$(($(sed -n 's/.*EstimatedSize *REG_DWORD *//p' <<<"$entry")))
files=$((($(stat -c %s "$program/sorvanta.exe" "$program/uninstall.exe" | paste -sd+)) / 1024))
if ((size >= files - 2 && size <= files + 2)); then ok "uninstall entry: EstimatedSize $size KiB"; else
  fail "uninstall entry: EstimatedSize $size KiB, the files take $files KiB"
fi

echo "== simulated reboot"
"$wineserver" -k
wait "$holder" 2>/dev/null
# The service manager's trace tells how it starts the service at boot.
WINEDEBUG=trace+service timeout 300 "$wine" wineboot -r >"$work/reboot.log" 2>&1
hold
grep -qaF 'delayed starting L"sorvanta"' "$work/reboot.log" && ok "started at boot as a delayed automatic service" ||
  fail "the service manager did not start it delayed at boot"
waitstate RUNNING && ok "running again after the reboot" || fail "not running after the reboot"
answers "DNS answered after the reboot"

for step in pause:PAUSED continue:RUNNING stop:STOPPED; do
  got=$(sv "${step%%:*}")
  if [[ $got == *failed* ]]; then fail "${step%%:*}: $got"; continue; fi
  waitstate "${step#*:}" && ok "${step%%:*}: ${step#*:}" || fail "${step%%:*}: not ${step#*:}"
  # Paused changes only the reported state: DNS is still answered.
  if [[ $step == pause:* ]]; then
    [[ $(relayed) == 192.0.2.7 ]] && ok "DNS answered while paused" || fail "no DNS answer while paused"
  fi
done
grep -qF "Service Stopped" "$root/logs/sorvanta.log" 2>/dev/null && ok "the service logged its stop" ||
  fail "no \"Service Stopped\" in the log"

uninstall_silently() {  # uninstall_silently <record name>
  recorded "$1" "$wine" "$program/uninstall.exe" /S >"$work/$1.log" 2>&1
  # The uninstaller copies itself away and returns at once: wait for the files to go.
  for _ in $(seq 1 120); do [[ -e $program/sorvanta.exe ]] || break; sleep 0.5; done
  sleep 1
  tr -d '\r' <"$WINEPREFIX/drive_c/$1.txt" >"$work/$1.txt" 2>/dev/null
}
uninstall_silently uninstall
[[ ! -e $program/sorvanta.exe ]] && ok "program files removed" || fail "sorvanta.exe left in Program Files"
[[ -f $root/config.properties ]] && ok "data kept" || fail "the data root was removed"
if "$wine" sc query sorvanta 2>/dev/null | tr -d '\r' | grep -q "SERVICE_NAME"; then fail "service still registered"; else ok "service removed"; fi
want=$(for name in "Sorvanta DNS (UDP)" "Sorvanta DNS (TCP)" "Sorvanta block server" "Sorvanta admin"; do
  echo "$netsh delete rule name=\"$name\""
done)
if [[ $(cat "$work/uninstall.txt" 2>/dev/null) == "$want" ]]; then ok "firewall rules removed"; else
  fail "firewall commands of the uninstaller:"; diff <(echo "$want") "$work/uninstall.txt"
fi
[[ ! -e $menu/Sorvanta\ Admin.url && ! -e $menu/Sorvanta\ Log\ Folder.lnk ]] && ok "Start Menu entries removed" ||
  fail "Start Menu entries left"
"$wine" reg query "$uninstall_key" >/dev/null 2>&1 && fail "uninstall entry left" || ok "uninstall entry removed"

# The interactive runs: the pages as a person clicks through them, up to the last one.
interactive() {  # interactive <record name>: leaves the last page's controls in $page
  recorded "$1" "$wine" "$installer" >"$work/$1.log" 2>&1 &
  local setup_pid=$!
  pids+=("$setup_pid")
  page=""
  if probe wait 120 "Choose which features" >/dev/null && probe click "Next >" >/dev/null &&
    probe wait 60 "Destination Folder" >/dev/null && probe click "Install" >/dev/null &&
    probe wait 240 "Installation Complete" >/dev/null && probe click "Next >" >/dev/null &&
    probe wait 60 "web admin is at" >/dev/null; then
    page=$(probe dump)
    probe uncheck "Open the admin" >/dev/null
  fi
  echo "$page" >"$work/$1-page.txt"
}
finish() {  # the last page's Finish button, then the installer ends
  probe click "Finish" >/dev/null || fail "no Finish button"
  for _ in $(seq 1 60); do kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.5; done
}

echo "== 2. interactive reinstallation with an admin profile"
: >"$root/data/profile.dat"
interactive reinstall
if [[ -z $page ]]; then fail "reinstallation: the last page was not reached"; probe dump; else
  grep -qF "Your admin password is unchanged" <<<"$page" && ok "reinstallation: the password is unchanged" ||
    fail "reinstallation: no \"unchanged\" on the last page: $page"
  grep -q '^Edit|' <<<"$page" && fail "reinstallation: a password field is shown" || ok "reinstallation: no password shown"
  grep -qF "Warning: DNS does not answer" <<<"$page" && fail "reinstallation: DNS warning while DNS answers" ||
    ok "reinstallation: no DNS warning"
  grep -qF "Button|enabled,checked|Open the admin" <<<"$page" && ok "\"Open the admin\" offered, ticked" ||
    fail "no ticked \"Open the admin\": $page"
fi
finish
uninstall_silently uninstall-2

echo "== 3. interactive first installation"
rm -f "$root/config.properties" "$root/data/profile.dat"
# A stand-in entry under the service's name keeps the installed program from being registered and
# started here, so nothing listens on the default ports, and DNS does not answer on port 53.
"$wine" sc create sorvanta binPath= 'C:\windows\system32\no-such-program.exe' >/dev/null 2>&1
port53=$(dig @127.0.0.1 -p 53 +time=1 +tries=1 +short example.org A >/dev/null 2>&1 && echo taken)
interactive first
password=$(tr -d '\r' <"$root/config.properties" 2>/dev/null | sed -n 's/^InitialPassword=//p')
if [[ $password =~ ^[0-9a-f]{24}$ ]]; then ok "a first installation writes a random InitialPassword"; else
  fail "config.properties of a first installation: '$(cat "$root/config.properties" 2>/dev/null)'"
fi
if [[ -z $page ]]; then fail "first installation: the last page was not reached"; probe dump; else
  check "first installation: the password in a read-only field" "Edit|enabled,readonly|$password" \
    "$(grep '^Edit|' <<<"$page")"
  probe click "Copy" >/dev/null
  probe wait 10 "Copied" >/dev/null
  check "Copy puts the password on the clipboard" "$password" "$(probe clipboard)"
  if [[ -n $port53 ]]; then
    echo "skipped: something on this machine answers DNS on 127.0.0.1:53, so no warning is due"
  else
    grep -qF "Warning: DNS does not answer on port 53 of this computer." <<<"$page" &&
      ok "first installation: the last page warns that DNS does not answer on port 53" ||
      fail "first installation: no DNS warning: $page"
  fi
fi
finish
"$wine" sc delete sorvanta >/dev/null 2>&1

exit $((failures > 0))
