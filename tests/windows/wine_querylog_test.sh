#!/usr/bin/env bash
# The query log on Windows, under Wine: querylog_probe.exe writes rows from two threads, searches
# and exports them, opens the file again and keeps a damaged file aside (its own checks); then the
# file it wrote is read here with the native sqlite3 shell, as the same file format.
# Usage: wine_querylog_test.sh <querylog_probe.exe> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
probe=$1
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
cleanup() { "$wineserver" -k 2>/dev/null || true; }
trap cleanup EXIT

# A fresh prefix, set up before anything runs in it.
if ! timeout 300 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || [[ ! -d $WINEPREFIX/drive_c ]]; then
  echo "Wine cannot start a prefix here: skipped"; cat "$work/wineboot.log"; exit 77
fi
timeout 120 "$wineserver" -w

data=$WINEPREFIX/drive_c/querylog-test
mkdir -p "$data"
cp "$probe" "$work/querylog_probe.exe"
timeout 300 "$wine" "$work/querylog_probe.exe" "C:/querylog-test" 2>"$work/probe.err" | tr -d '\r' | tee "$work/probe.out"
status=${PIPESTATUS[0]}
failures=0
if ((status != 0)); then
  echo "FAILED: the probe ended with status $status"; tail -20 "$work/probe.err"; failures=$((failures + 1))
fi
grep -q '^0 failures$' "$work/probe.out" || { echo "FAILED: the probe's checks"; failures=$((failures + 1)); }

if command -v sqlite3 >/dev/null 2>&1; then
  check=$(sqlite3 "$data/querylog.db" 'PRAGMA integrity_check; SELECT count(*) FROM queries;' 2>&1 | tr '\n' ' ')
  if [[ $check == "ok 3001 " ]]; then echo "ok: the file is whole and holds its rows here too"
  else echo "FAILED: native sqlite3 on the file: $check"; failures=$((failures + 1)); fi
fi
ls "$data/damaged" | grep -q '^querylog.db.damaged-' && echo "ok: damaged file kept aside" ||
  { echo "FAILED: no damaged copy in $(ls "$data/damaged")"; failures=$((failures + 1)); }
exit $((failures > 0))
