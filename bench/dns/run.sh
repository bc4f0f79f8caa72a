#!/usr/bin/env bash
# Builds the DNS benchmark driver (release) and runs bench.py: Sorvanta vs unbound and dnsmasq.
# Usage: bench/dns/run.sh [--seconds N] [--threads N]     (run on demand; not part of CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build/bench}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_dns_server -- -j"$(nproc)"
exec python3 "$root/bench/dns/bench.py" --server "$build/bin/bench_dns_server" "$@"
