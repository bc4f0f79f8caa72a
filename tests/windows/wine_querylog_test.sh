#!/usr/bin/env bash
# The query log on Windows, under Wine: querylog_probe.exe writes rows from two threads, searches
# and exports them, opens the file again and keeps a damaged file aside (its own checks); then the
# file it wrote is read here with the native sqlite3 shell, as the same file format.
# Usage: wine_querylog_test.sh <querylog_probe.exe> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
probe=$1
work=$2

source "$(dirname "$0")/wine_common.sh"
wine_prefix

data=$WINEPREFIX/drive_c/querylog-test
mkdir -p "$data"
cp "$probe" "$work/querylog_probe.exe"
timeout 300 "$wine" "$work/querylog_probe.exe" "C:/querylog-test" 2>"$work/probe.err" | tr -d '\r' | tee "$work/probe.out"
status=${PIPESTATUS[0]}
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
