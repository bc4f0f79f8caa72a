#!/usr/bin/env bash
# The installer and the installed service under Wine's service manager: the installer run
# silently (/S) installs into Program Files and starts the service, which answers DNS on the
# configured loopback port (a name relayed to a stand-in upstream); the service is paused,
# continued and stopped with the program's own commands, each state seen by the service manager;
# the silent uninstaller removes the service and the program files and keeps the data. A first
# installation (no config.properties yet) writes one with a random InitialPassword.
# Usage: wine_installer_test.sh <sorvanta-setup.exe> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
setup=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine=$(command -v "$w"); break; fi
done
[[ -n $wine ]] || { echo "wine is not installed: skipped"; exit 77; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT

if ! timeout 300 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || [[ ! -d $WINEPREFIX/drive_c ]]; then
  echo "Wine cannot start a prefix here: skipped"; cat "$work/wineboot.log"; exit 77
fi
# Let the set-up session end completely: a program started while Wine is still shutting it down
# gets a second service manager beside the old one, and requests then reach either at random
# ("Service does not exist" for a service just installed).
"$wineserver" -w

failures=0
ok() { echo "ok: $1"; }
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }

freeport() { python3 -c 'import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: u.close(); t.close()'; }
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

# Wine ends its service manager with the last ordinary process: keep one alive for the run.
"$wine" cmd /c "ping -n 600 127.0.0.1 >NUL" >/dev/null 2>&1 &
pids+=($!)

cp "$setup" "$work/setup.exe"
timeout 300 "$wine" "$work/setup.exe" /S >"$work/setup.log" 2>&1
program="$WINEPREFIX/drive_c/Program Files/Kalnor/Sorvanta"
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

answered=""
for _ in $(seq 1 120); do
  if [[ $(relayed) == 192.0.2.7 ]]; then answered=1; break; fi
  sleep 1
done
if [[ -n $answered ]]; then ok "DNS answered by the service"; else
  fail "the service answered no DNS query"; "$wine" sc query sorvanta 2>&1 | tr -d '\r'; tail -20 "$root/logs/sorvanta.log" 2>/dev/null
fi
waitstate RUNNING && ok "the service manager reports it running" || fail "not running after the installation"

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

timeout 300 "$wine" "$program/uninstall.exe" /S >"$work/uninstall.log" 2>&1
# The uninstaller copies itself away and returns at once: wait for the files to go.
for _ in $(seq 1 120); do [[ -e $program/sorvanta.exe ]] || break; sleep 0.5; done
[[ ! -e $program/sorvanta.exe ]] && ok "program files removed" || fail "sorvanta.exe left in Program Files"
[[ -f $root/config.properties ]] && ok "data kept" || fail "the data root was removed"
if "$wine" sc query sorvanta 2>/dev/null | tr -d '\r' | grep -q "SERVICE_NAME"; then fail "service still registered"; else ok "service removed"; fi

# A first installation writes config.properties with a random password. A stand-in entry under the
# service's name keeps the installed program from being registered and started here, so nothing
# listens on the default ports.
rm -f "$root/config.properties"
"$wine" sc create sorvanta binPath= 'C:\windows\system32\no-such-program.exe' >/dev/null 2>&1
timeout 300 "$wine" "$work/setup.exe" /S >"$work/setup-2.log" 2>&1
got=$(tr -d '\r' <"$root/config.properties" 2>/dev/null)
if [[ $got =~ ^InitialPassword=[0-9a-f]{24}$ ]]; then ok "a first installation writes a random InitialPassword"; else
  fail "config.properties of a first installation: '$got'"
fi
"$wine" sc delete sorvanta >/dev/null 2>&1

exit $((failures > 0))
