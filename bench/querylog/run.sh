#!/usr/bin/env bash
# Query log benchmark: writes N rows of generated home-network traffic (default 10,000,000)
# through the real rings and writer, then times the admin's searches on the result.
# Usage: bench/querylog/run.sh [rows] [work dir]   (the file stays in the work dir when given)
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-10000000}
build=build/bench-querylog
flags=()
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF "${flags[@]}" >/dev/null
cmake --build "$build" --target bench_querylog -- -j2 >/dev/null
if [[ -n ${2:-} ]]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
echo "== load before: $(uptime)"
echo "== writing $rows rows"
"$build/bin/bench_querylog" write "$work" "$rows"
echo "== searching"
"$build/bin/bench_querylog" search "$work"
echo "== hand-over cost on the DNS thread"
"$build/bin/bench_querylog" handover "$work"
echo "== load after: $(uptime)"
