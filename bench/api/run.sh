#!/usr/bin/env bash
# What an API request adds over the page it mirrors: wrk against the real program's admin server on
# loopback, in one run and with the same load, for the dashboard page "/", its live figures
# "/api/summary", and "/api/v1/summary" with a bearer token and with the password (Basic).
#
# Usage: bench/api/run.sh [seconds per run (default 10)] [connections (default 8)]
# Installs wrk with apt when missing (root), builds the release program when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
connections=${2:-8}
threads=2

command -v wrk >/dev/null || {
  echo "bench: installing wrk"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
}
program=build/release/bin/sorvanta
[[ -x $program ]] || scripts/build.sh release sorvanta >/dev/null

work=$(mktemp -d)
server=""
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
admin=$(free_port) dns=$(free_port) block=$(free_port)
root=$work/ProgramData/Kalnor/Sorvanta
mkdir -p "$root"
cat > "$root/config.properties" <<CONF
HttpListen=127.0.0.1:$admin
DnsPort=$dns
BlockServerListen=127.0.0.1:$block
RelayNameServer=127.0.0.1
RelayNameServerPort=9
InitialPassword=bench-Secret
BlocklistSources=
log-level=warn
CONF
SystemDrive=$work "$program" debug > "$work/server.out" 2>&1 &
server=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$admin/api/v1/openapi.json" && break
  sleep 0.05
done
basic="Authorization: Basic $(printf 'admin:bench-Secret' | base64)"
token=$(curl -s -u admin:bench-Secret -d name=bench -d scope=read-only "http://127.0.0.1:$admin/tokens/create" |
  grep -o 'svt_[0-9a-f]*' | head -1)
[[ -n $token ]] || { echo "bench: no token" >&2; exit 1; }
bearer="Authorization: Bearer $token"
for check in "$basic /" "$basic /api/summary" "$bearer /api/v1/summary" "$basic /api/v1/summary"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "${check% *}" "http://127.0.0.1:$admin${check##* }")
  [[ $code == 200 ]] || { echo "bench: ${check##* } answered $code" >&2; exit 1; }
done

run() {  # id label header path
  local out="$work/$1.wrk"
  timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -H "$3" \
    "http://127.0.0.1:$admin$4" > "$out"
  local rps avg p99
  rps=$(awk '/^Requests\/sec/ {print $2}' "$out")
  avg=$(awk '$1 == "Latency" {print $2; exit}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  printf '%-28s %10s req/s   latency avg %-9s p99 %s\n' "$2" "$rps" "$avg" "$p99"
  echo "$rps" > "$work/$1.rps"
}

echo "wrk -t$threads -c$connections -d${duration}s on loopback ($(nproc) cores)"
run page "/ (dashboard page)" "$basic" /
run live "/api/summary" "$basic" /api/summary
run token "/api/v1/summary (token)" "$bearer" /api/v1/summary
run password "/api/v1/summary (password)" "$basic" /api/v1/summary
rate() { cat "$work/$1.rps"; }
awk -v page="$(rate page)" -v token="$(rate token)" -v password="$(rate password)" -v live="$(rate live)" 'BEGIN {
  printf "ratio /api/v1/summary (token)    %.2f of the dashboard page'"'"'s rate\n", token / page
  printf "ratio /api/v1/summary (password) %.2f of the dashboard page'"'"'s rate\n", password / page
  printf "ratio /api/v1/summary (token)    %.2f of /api/summary'"'"'s rate\n", token / live
}'
