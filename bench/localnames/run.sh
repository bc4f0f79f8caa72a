#!/usr/bin/env bash
# Local names on the query path: ns per operation, then instructions per operation under
# callgrind (only the measured loops are collected), with 10,000 records defined.
# Usage: bench/localnames/run.sh [build dir, default build/bench]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_localnames >/dev/null
bin=$build/bin/bench_localnames
"$bin"
echo
echo "instructions per operation (callgrind):"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=200000
for c in none miss miss-arpa exact nxdomain wildcard reverse local-answer blocked-answer; do
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/$c.out" "$bin" --only "$c" --lookups $n \
    >/dev/null 2>&1
  ir=$(callgrind_annotate "$work/$c.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  awk -v c="$c" -v ir="$ir" -v n=$n 'BEGIN { printf "%-15s %8.1f instructions/op\n", c, ir / n }'
done
