# What every Wine test script shares, sourced after it has set `work`: Wine found (exit 77 when it
# is missing), a fresh prefix under $work/prefix set up completely before anything else runs in it,
# the processes in `pids` and Wine itself ended on exit, and the small checks that count `failures`.
# wine_prefix [dll overrides]: the prefix; WINEDLLOVERRIDES defaults to no .NET and no browser.

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine=$(command -v "$w"); break; fi
done
[[ -n $wine ]] || { echo "wine is not installed: skipped"; exit 77; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
}

wine_prefix() {
  rm -rf "$work"
  mkdir -p "$work"
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=${1:-"mscoree,mshtml="}
  trap cleanup EXIT
  if ! timeout 300 "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || [[ ! -d $WINEPREFIX/drive_c ]]; then
    echo "Wine cannot start a prefix here: skipped"; cat "$work/wineboot.log"; exit 77
  fi
  # The set-up session ends completely before anything else starts Wine: a program started while
  # Wine is still shutting it down gets a second service manager beside the old one.
  timeout 120 "$wineserver" -w
}

failures=0
check() {  # check <description> <wanted> <got>
  if [[ $3 == "$2" ]]; then echo "ok: $1"; else echo "FAILED: $1: want '$2', got '$3'"; failures=$((failures + 1)); fi
}
contains() {  # contains <description> <needle> <haystack>
  if grep -qF -- "$2" <<<"$3"; then echo "ok: $1"; else echo "FAILED: $1: no '$2' in:"; echo "$3" | head -40; failures=$((failures + 1)); fi
}
matches() {  # matches <description> <extended regex> <haystack>
  if grep -qE -- "$2" <<<"$3"; then echo "ok: $1"; else echo "FAILED: $1: nothing like '$2' in:"; echo "$3" | head -40; failures=$((failures + 1)); fi
}
freeport() { python3 -c 'import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: u.close(); t.close()'; }
waitfor() {  # waitfor <file> <text> <seconds> [count]: until the text is in the file count times
  local deadline=$((SECONDS + $3)) n
  while ((SECONDS < deadline)); do
    n=$(grep -cF -- "$2" "$1" 2>/dev/null || true)
    if ((${n:-0} >= ${4:-1})); then return 0; fi
    sleep 0.5
  done
  return 1
}
