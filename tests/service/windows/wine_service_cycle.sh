#!/usr/bin/env bash
# Runs the Windows probe under Wine against Wine's service manager: install, start, pause,
# continue, stop and remove the service "sorvanta", with the refusals in between, and checks the
# states the service posted and the event-log source in the registry.
# Usage: wine_service_cycle.sh <probe.exe>     (exit 77 = Wine is not installed: skipped)
set -euo pipefail
probe=$1

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine=$(command -v "$w"); break; fi
done
[[ -n $wine ]] || { echo "wine not installed: skipped"; exit 77; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
hold=""
cleanup() {
  if [[ -n $hold ]]; then kill "$hold" 2>/dev/null || true; wait "$hold" 2>/dev/null || true; fi
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The fresh prefix is set up alone, and that session ends completely, before two Wine programs
# start at once (the holder below and the first command): both setting up one new prefix under
# load left the first command without output.
if ! timeout 300 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || [[ ! -d $WINEPREFIX/drive_c ]]; then
  echo "Wine cannot start a prefix here: skipped"; cat "$work/wineboot.log"; exit 77
fi
"$wineserver" -w

cp "$probe" "$work/probe.exe"
failures=0
run() { "$wine" "$work/probe.exe" "$@" 2>/dev/null | tr -d '\r'; }
expect() {
  local command=$1 want=$2 got
  got=$(run "$command" || true)
  # shellcheck disable=SC2053 # the wanted text may end in a * pattern
  if [[ $got == $want ]]; then
    echo "ok: $command -> $got"
  else
    echo "FAILED: $command: want '$want', got '$got'"
    failures=$((failures + 1))
  fi
}
registry() { "$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\sorvanta' 2>/dev/null | tr -d '\r' || true; }

# Wine ends its service manager with the last ordinary process: keep one alive for the run.
"$wine" "$work/probe.exe" hold 240 >/dev/null 2>&1 &
hold=$!

expect install "install ok"
expect install "failed to install sorvanta: service sorvanta already exists"
values=$(registry)
for v in 'CustomSource    REG_DWORD    0x1' 'EventMessageFile    REG_EXPAND_SZ    %SystemRoot%\System32\EventCreate.exe' \
         'TypesSupported    REG_DWORD    0x7'; do
  if grep -qF "$v" <<<"$values"; then echo "ok: registry $v"; else echo "FAILED: registry lacks '$v'"; failures=$((failures + 1)); fi
done
expect pause "failed to pause sorvanta: could not send control=2: *"
expect start "start ok"
expect pause "pause ok"
expect continue "continue ok"
expect stop "stop ok"
expect remove "remove ok"
expect remove "failed to remove sorvanta: service sorvanta is not installed"
if grep -q CustomSource <<<"$(registry)"; then echo "FAILED: event-log source left behind"; failures=$((failures + 1)); fi

posted=$(tr -d '\r' <"$work/states.txt" 2>/dev/null || true)
states=$(grep '^state' <<<"$posted" | tr '\n' ' ' || true)
if [[ $states == "state 2 state 4 state 7 state 4 state 3 " ]]; then
  echo "ok: service posted $states"
else
  echo "FAILED: service posted '$states'"; echo "$posted"; failures=$((failures + 1))
fi
grep -q '^args 3 sorvanta$' <<<"$posted" || { echo "FAILED: start arguments"; failures=$((failures + 1)); }
grep -q '^dispatcher returned$' <<<"$posted" || { echo "FAILED: dispatcher did not return"; failures=$((failures + 1)); }

exit $((failures > 0))
