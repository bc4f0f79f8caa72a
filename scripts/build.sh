#!/usr/bin/env bash
# Builds Sorvanta. Usage: scripts/build.sh [release|asan] [targets...]   (default: release, all)
# The program lands in build/<kind>/bin/sorvanta.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case $kind in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DSORVANTA_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/$kind" "${targets[@]}" -- -j"$(nproc)"
