#!/usr/bin/env bash
# The Windows artefacts, cross-built on Linux: the libraries from Debian's source packages (once),
# then sorvanta.exe, then the installer and the zip. Run through `scripts/build.sh windows`.
# Usage: scripts/windows/build.sh [targets...]   (default: the program and its packages)
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/windows

# The asset embedder runs during the build, so it is the native one (SV_HOST_TOOLS: a native
# build's bin directory that has it already).
host_tools=${SV_HOST_TOOLS:-$PWD/build/release/bin}
[[ -x $host_tools/assetgen ]] || scripts/build.sh release assetgen >/dev/null
scripts/windows/deps.sh "$out/deps"

flags=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  -DSV_WINDOWS_DEPS="$PWD/$out/deps/prefix" -DSV_HOST_TOOLS="$host_tools")
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
# pkg-config finds only the cross-built libraries.
export PKG_CONFIG_LIBDIR=$PWD/$out/deps/prefix/lib/pkgconfig PKG_CONFIG_PATH=
cmake -S . -B "$out" -G Ninja "${flags[@]}" >/dev/null
if (($#)); then
  targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$out" "${targets[@]}" -- -j"$(nproc)"
  exit
fi
cmake --build "$out" --target sorvanta -- -j"$(nproc)"
if [[ -x scripts/windows/package.sh ]]; then scripts/windows/package.sh "$out"; fi
