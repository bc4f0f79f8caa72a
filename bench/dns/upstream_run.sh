#!/usr/bin/env bash
# Builds the DNS benchmark driver and the local upstream front (release) and runs
# upstream_bench.py: relayed queries per second, CPU per relayed query and TLS handshakes per
# 100,000 relayed queries over plain UDP, DNS over TLS and DNS over HTTPS.
# Usage: bench/dns/upstream_run.sh [--seconds 10] [--runs 3]     (on demand; not part of CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
"$root/scripts/install-deps.sh"
# The load generator, and nghttpx as the HTTP/2 front of the DNS over HTTPS upstream.
need=()
for pkg in dnsperf nghttp2-proxy; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
flags=(-DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF)
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" --target bench_dns_server --target upstream_front -- -j"$(nproc)"
exec python3 "$root/bench/dns/upstream_bench.py" --driver "$build/bin/bench_dns_server" --front "$build/bin/upstream_front" "$@"
