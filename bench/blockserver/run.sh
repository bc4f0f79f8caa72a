#!/usr/bin/env bash
# Block server throughput on loopback: wrk against our block server and against lighttpd serving
# the same 42-byte GIF as a static file, in the same run, with the same load.
#
# Usage: bench/blockserver/run.sh [seconds per run (default 10)] [connection counts (default "32 128")]
# Installs wrk and lighttpd with apt when missing (root), builds the release block server.
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-10}
connection_counts=${2:-32 128}
threads=2

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] || need+=(lighttpd)
if ((${#need[@]})); then
  echo "bench: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)

build=build/bench-blockserver
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON >/dev/null
cmake --build "$build" --target sv_blockserver_serve -- -j2 >/dev/null
serve="$build/bin/sv_blockserver_serve"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The same bytes our block server sends for *.gif.
mkdir -p "$work/www/ads"
printf '\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x01\x44\x00\x3b' \
  > "$work/www/ads/banner.gif"

lport=$(free_port)
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$work/lighttpd.error.log"
server.pid-file = "$work/lighttpd.pid"
server.max-keep-alive-requests = 100
mimetype.assign = (".gif" => "image/gif")
CONF
"$lighttpd_bin" -D -f "$work/lighttpd.conf" &
pids+=($!)

"$serve" 127.0.0.1:0 > "$work/serve.out" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^port ' "$work/serve.out" && break
  sleep 0.05
done
oport=$(awk '/^port / {print $2; exit}' "$work/serve.out")
[[ -n $oport ]] || { echo "bench: the block server did not start" >&2; cat "$work/serve.out" >&2; exit 1; }
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$lport/ads/banner.gif" && break
  sleep 0.05
done

gif_hex=47494638396101000100800000000000ffffff21f90401000000002c000000000100010000020144003b
check() {  # port name
  local got
  got=$(curl -sf "http://127.0.0.1:$1/ads/banner.gif" | od -An -tx1 | tr -d ' \n')
  [[ $got == "$gif_hex" ]] || { echo "bench: $2 did not serve the 42-byte GIF" >&2; exit 1; }
}
check "$oport" sorvanta
check "$lport" lighttpd

run() {  # name port
  local out="$work/$1.wrk"
  timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" --latency \
    "http://127.0.0.1:$2/ads/banner.gif" > "$out"
  local rps avg p50 p99
  rps=$(awk '/^Requests\/sec/ {print $2}' "$out")
  avg=$(awk '$1 == "Latency" {print $2; exit}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  printf '%-10s %12s req/s   latency avg %-9s p50 %-9s p99 %s\n' "$1" "$rps" "$avg" "$p50" "$p99"
  echo "$rps" > "$work/$1.rps"
}

for connections in $connection_counts; do
  echo "wrk -t$threads -c$connections -d${duration}s, GET /ads/banner.gif on loopback ($(nproc) cores)"
  run sorvanta "$oport"
  run lighttpd "$lport"
  awk -v a="$(cat "$work/sorvanta.rps")" -v b="$(cat "$work/lighttpd.rps")" \
    'BEGIN { printf "ratio      %.2f of lighttpd'"'"'s rate\n", a / b }'
done
