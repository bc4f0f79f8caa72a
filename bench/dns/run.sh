#!/usr/bin/env bash
# Builds the DNS benchmark driver (release) and runs bench.py: Sorvanta vs unbound and dnsmasq.
# Usage: bench/dns/run.sh [--seconds N] [--threads N]     (run on demand; not part of CI)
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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_dns_server -- -j"$(nproc)"
exec python3 "$root/bench/dns/bench.py" --server "$build/bin/bench_dns_server" "$@"
