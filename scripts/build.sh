#!/usr/bin/env bash
# Builds Sorvanta. Usage: scripts/build.sh [release|asan|windows] [targets...]   (default: release, all)
# The program lands in build/<kind>/bin/sorvanta; the Windows build (cross-compiled with
# mingw-w64) leaves build/windows/bin/sorvanta.exe, the installer and the zip in build/windows.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case $kind in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DSORVANTA_SANITIZE=ON) ;;
  windows) exec scripts/windows/build.sh "$@" ;;
  *) echo "usage: $0 [release|asan|windows]" >&2; exit 2 ;;
esac
# ccache, when present, makes rebuilds in other checkouts of the same tree cheap.
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/$kind" "${targets[@]}" -- -j"$(nproc)"
