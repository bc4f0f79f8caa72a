#!/usr/bin/env bash
# Builds the program and the DNS benchmark driver (release) and runs bench.py: the real
# `sorvanta debug` against unbound and dnsmasq.
# Usage: bench/dns/run.sh [--seconds 10] [--runs 3] [--no-memory]     (on demand; not part of CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
"$root/scripts/install-deps.sh"
# The load generator, the peer servers and a real blocklist: needed by the benchmark alone.
need=()
for pkg in dnsperf unbound dnsmasq-base nsd webext-ublock-origin-firefox; do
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
cmake --build "$build" --target sorvanta --target bench_dns_server -- -j"$(nproc)"
exec python3 "$root/bench/dns/bench.py" --sorvanta "$build/bin/sorvanta" --driver "$build/bin/bench_dns_server" "$@"
