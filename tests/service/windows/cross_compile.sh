#!/usr/bin/env bash
# Builds the Windows backend of the service commands and service run, with the platform-neutral
# steps it rests on and the probe program, using the mingw-w64 cross compiler.
# Usage: cross_compile.sh <source dir> <output .exe>
set -euo pipefail
src=$1
out=$2
cxx=x86_64-w64-mingw32-g++-posix  # the posix thread model provides std::thread and std::mutex
if ! command -v "$cxx" >/dev/null; then
  echo "cross_compile: $cxx not found (scripts/install-deps.sh installs g++-mingw-w64-x86-64)" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
"$cxx" -std=c++20 -Wall -Wextra -Werror -O0 -static -I"$src/src" \
  "$src/src/core/error.cpp" \
  "$src/src/core/wide_text_windows.cpp" \
  "$src/src/platform/service.cpp" \
  "$src/src/platform/win_text_windows.cpp" \
  "$src/src/platform/event_log_windows.cpp" \
  "$src/src/platform/session_windows.cpp" \
  "$src/src/service/command_line.cpp" \
  "$src/src/service/manage.cpp" \
  "$src/src/service/scm_manager.cpp" \
  "$src/src/service/windows/executable_lookup_windows.cpp" \
  "$src/src/service/windows/scm_api_windows.cpp" \
  "$src/src/service/windows/system_service_windows.cpp" \
  "$src/tests/service/windows/service_probe.cpp" \
  -ladvapi32 -o "$out"
echo "cross_compile: built $out"
