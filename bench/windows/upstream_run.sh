#!/usr/bin/env bash
# Relayed queries per second of sorvanta.exe under Wine over plain UDP, DNS over TLS and DNS over
# HTTPS (WinHTTP), against the local upstream front of bench/dns (see upstream_bench.py).
# Usage: bench/windows/upstream_run.sh [--seconds 5] [--outstanding 20]   (on demand; not part of CI)
# Needs build/windows/bin/sorvanta.exe (scripts/build.sh windows), dnsperf and Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
flags=(-DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF)
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" --target upstream_front -- -j"$(nproc)"
exec python3 "$root/bench/windows/upstream_bench.py" --exe "$root/build/windows/bin/sorvanta.exe" \
  --front "$build/bin/upstream_front" "$@"
