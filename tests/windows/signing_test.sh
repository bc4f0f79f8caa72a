#!/usr/bin/env bash
# Code signing of the Windows packages: with a certificate named in the environment, package.sh
# signs sorvanta.exe, the installer and the uninstaller that the installer writes (osslsigncode
# verifies the first two against the certificate); the key's password comes from a file.
# A throwaway self-signed certificate stands in for the publisher's.
# Usage: signing_test.sh <windows build dir> <work dir>
set -euo pipefail
build=$1
work=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
command -v osslsigncode >/dev/null || { echo "osslsigncode is not installed: skipped"; exit 77; }

rm -rf "$work"
mkdir -p "$work/build/bin"
cp "$build/bin/sorvanta.exe" "$work/build/bin/"
cp "$build/sorvanta.ico" "$work/build/"
printf 'test-password\n' >"$work/password"
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=Sorvanta Test Publisher" -addext extendedKeyUsage=codeSigning \
  -passout file:"$work/password" -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

out=$(SV_SIGN_CERT=$work/cert.pem SV_SIGN_KEY=$work/key.pem SV_SIGN_PASSWORD_FILE=$work/password \
  "$src/scripts/windows/package.sh" "$work/build" 2>&1) || { echo "FAILED: package.sh:"; echo "$out"; exit 1; }

failures=0
version=$(sed -n 's/^project(sorvanta VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
for file in "$work/build/package/sorvanta.exe" "$work/build/sorvanta-setup-$version.exe"; do
  if osslsigncode verify -CAfile "$work/cert.pem" -in "$file" >"$work/verify.log" 2>&1; then
    echo "ok: $(basename "$file") is signed"
  else
    echo "FAILED: $(basename "$file") does not verify:"; cat "$work/verify.log"; failures=$((failures + 1))
  fi
done
# The installer, the uninstaller inside it and the program: three signatures made.
signed=$(grep -c '^sign: signed ' <<<"$out" || true)
if ((signed == 3)); then echo "ok: the uninstaller is signed too"; else
  echo "FAILED: $signed files signed, want 3:"; echo "$out"; failures=$((failures + 1))
fi
# The build's own program stays as built.
if osslsigncode verify -in "$work/build/bin/sorvanta.exe" >/dev/null 2>&1; then
  echo "FAILED: the build's own sorvanta.exe was signed"; failures=$((failures + 1))
else
  echo "ok: the build's own sorvanta.exe is left unsigned"
fi
exit $((failures > 0))
