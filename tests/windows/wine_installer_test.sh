#!/usr/bin/env bash
# The installer and the installed service under Wine's service manager: the installer run
# silently (/S) installs into Program Files and starts the service, which answers DNS on the
# configured loopback port; the service is paused, continued and stopped with the program's own
# commands; the silent uninstaller removes the service and the program files and keeps the data.
# Usage: wine_installer_test.sh <sorvanta-setup.exe> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
setup=$1
work=$2

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine=$(command -v "$w"); break; fi
done
[[ -n $wine ]] || { echo "wine is not installed: skipped"; exit 77; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
hold=""
cleanup() {
  if [[ -n $hold ]]; then kill "$hold" 2>/dev/null || true; wait "$hold" 2>/dev/null || true; fi
  "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT

if ! timeout 300 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || [[ ! -d $WINEPREFIX/drive_c ]]; then
  echo "Wine cannot start a prefix here: skipped"; cat "$work/wineboot.log"; exit 77
fi

failures=0
ok() { echo "ok: $1"; }
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }

dns=$(python3 -c 'import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: u.close(); t.close()')
root=$WINEPREFIX/drive_c/ProgramData/Kalnor/Sorvanta
mkdir -p "$root/data"
# A configuration made beforehand (the installer keeps it), a custom blocklist with one name, and
# an empty blocklist so that the start does not wait for an update service.
cat >"$root/config.properties" <<CONF
DnsPort=$dns
BlockServerListen=127.0.0.1:0
HttpListen=127.0.0.1:0
RelayNameServer=127.0.0.1
RelayNameServerPort=9
UpdateIndexURL=http://127.0.0.1:9/index
UpdateChunkBaseURL=http://127.0.0.1:9/
InitialPassword=installer-test
BlocklistSources=
CONF

# Wine ends its service manager with the last ordinary process: keep one alive for the run.
"$wine" cmd /c "ping -n 400 127.0.0.1 >NUL" >/dev/null 2>&1 &
hold=$!

cp "$setup" "$work/setup.exe"
timeout 300 "$wine" "$work/setup.exe" /S >"$work/setup.log" 2>&1
program="$WINEPREFIX/drive_c/Program Files/Kalnor/Sorvanta"
[[ -f $program/sorvanta.exe ]] && ok "installed into Program Files" || fail "no sorvanta.exe in Program Files"
grep -q "InitialPassword=installer-test" "$root/config.properties" && ok "the existing configuration is kept" ||
  fail "config.properties was changed"

sv() { timeout 120 "$wine" "$program/sorvanta.exe" "$@" 2>&1 | tr -d '\r'; }
answered=""
for _ in $(seq 1 240); do
  if dig @127.0.0.1 -p "$dns" +time=2 +tries=1 localhost A 2>/dev/null | grep -q "status: NOERROR"; then answered=1; break; fi
  sleep 0.5
done
[[ -n $answered ]] && ok "DNS answered by the service" || { fail "the service answered no DNS query"; tail -20 "$root/logs/sorvanta.log" 2>/dev/null; }

for step in pause continue stop; do
  got=$(sv "$step")
  if [[ -z $got || $got != *failed* ]]; then ok "$step"; else fail "$step: $got"; fi
done

timeout 300 "$wine" "$program/uninstall.exe" /S >"$work/uninstall.log" 2>&1
# The uninstaller copies itself away and returns at once: wait for the files to go.
for _ in $(seq 1 120); do [[ -e $program/sorvanta.exe ]] || break; sleep 0.5; done
[[ ! -e $program/sorvanta.exe ]] && ok "program files removed" || fail "sorvanta.exe left in Program Files"
[[ -f $root/config.properties ]] && ok "data kept" || fail "the data root was removed"
if "$wine" sc query sorvanta 2>/dev/null | tr -d '\r' | grep -q "SERVICE_NAME"; then fail "service still registered"; else ok "service removed"; fi

exit $((failures > 0))
