#!/usr/bin/env bash
# Packs the Windows program: the NSIS installer sorvanta-setup-<version>.exe and the plain zip
# sorvanta-<version>-windows-x64.zip, both beside bin/ in the Windows build directory.
# Usage: package.sh <windows build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(cd "$1" && pwd)
version=$(sed -n 's/^project(sorvanta VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
exe=$out/bin/sorvanta.exe
[[ -f $exe ]] || { echo "package: $exe not built" >&2; exit 1; }
command -v makensis >/dev/null || { echo "package: makensis not found (scripts/install-deps.sh installs nsis)" >&2; exit 1; }

makensis -V2 -DVERSION="$version" -DEXE="$exe" -DOUTFILE="$out/sorvanta-setup-$version.exe" \
  scripts/windows/installer.nsi

# The zip: the program and a short text on how to run it.
stage=$out/zip/sorvanta-$version
rm -rf "$out/zip" && mkdir -p "$stage"
cp "$exe" "$stage/sorvanta.exe"
sed 's/$/\r/' scripts/windows/zip-readme.txt >"$stage/README.txt"
rm -f "$out/sorvanta-$version-windows-x64.zip"
(cd "$out/zip" && zip -q -r -X "$out/sorvanta-$version-windows-x64.zip" "sorvanta-$version")
echo "package: $out/sorvanta-setup-$version.exe, $out/sorvanta-$version-windows-x64.zip"
