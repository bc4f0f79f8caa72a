#!/usr/bin/env bash
# Packs the Windows program: the NSIS installer sorvanta-setup-<version>.exe and the plain zip
# sorvanta-<version>-windows-x64.zip, both beside bin/ in the Windows build directory.
# With a code-signing certificate named in the environment (SV_SIGN_PKCS12, or SV_SIGN_CERT and
# SV_SIGN_KEY; see scripts/windows/sign.sh) the program, the installer and its uninstaller are
# signed; without one nothing is signed.
# Usage: package.sh <windows build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(cd "$1" && pwd)
version=$(sed -n 's/^project(sorvanta VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
built=$out/bin/sorvanta.exe
icon=$out/sorvanta.ico
[[ -f $built ]] || { echo "package: $built not built" >&2; exit 1; }
[[ -f $icon ]] || { echo "package: $icon not built" >&2; exit 1; }
command -v makensis >/dev/null || { echo "package: makensis not found (scripts/install-deps.sh installs nsis)" >&2; exit 1; }

# The program as it is shipped: a copy, so that signing never touches the build's own file.
exe=$out/package/sorvanta.exe
mkdir -p "$out/package"
cp "$built" "$exe"
nsis_sign=()
if [[ -n ${SV_SIGN_PKCS12:-} || -n ${SV_SIGN_CERT:-} ]]; then
  scripts/windows/sign.sh "$exe"
  nsis_sign=(-DSIGN="$PWD/scripts/windows/sign.sh")
fi

makensis -V2 -DVERSION="$version" -DEXE="$exe" -DICON="$icon" -DOUTFILE="$out/sorvanta-setup-$version.exe" \
  "${nsis_sign[@]}" scripts/windows/installer.nsi

# The zip: the program and a short text on how to run it.
stage=$out/zip/sorvanta-$version
rm -rf "$out/zip" && mkdir -p "$stage"
cp "$exe" "$stage/sorvanta.exe"
sed 's/$/\r/' scripts/windows/zip-readme.txt >"$stage/README.txt"
rm -f "$out/sorvanta-$version-windows-x64.zip"
(cd "$out/zip" && zip -q -r -X "$out/sorvanta-$version-windows-x64.zip" "sorvanta-$version")
echo "package: $out/sorvanta-setup-$version.exe, $out/sorvanta-$version-windows-x64.zip"
