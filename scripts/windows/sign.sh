#!/usr/bin/env bash
# Signs one Windows program file in place with osslsigncode (Authenticode, SHA-256), with the
# publisher's certificate named by the environment:
#   SV_SIGN_PKCS12         a .pfx/.p12 file with the certificate and its key, or
#   SV_SIGN_CERT + SV_SIGN_KEY   PEM (or DER) certificate chain and private key;
#   SV_SIGN_PASSWORD_FILE  optional: a file whose first line is the key's password (never given on
#                          a command line, where other users could read it);
#   SV_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamping service, so the signature stays
#                          valid after the certificate expires.
# Usage: sign.sh <file.exe>   (scripts/windows/package.sh calls it when a certificate is named)
set -euo pipefail
file=$1
command -v osslsigncode >/dev/null || { echo "sign: osslsigncode not found (apt-get install osslsigncode)" >&2; exit 1; }
args=(sign -h sha256 -n "Sorvanta")
if [[ -n ${SV_SIGN_PKCS12:-} ]]; then
  args+=(-pkcs12 "$SV_SIGN_PKCS12")
elif [[ -n ${SV_SIGN_CERT:-} && -n ${SV_SIGN_KEY:-} ]]; then
  args+=(-certs "$SV_SIGN_CERT" -key "$SV_SIGN_KEY")
else
  echo "sign: set SV_SIGN_PKCS12, or SV_SIGN_CERT and SV_SIGN_KEY" >&2; exit 1
fi
[[ -z ${SV_SIGN_PASSWORD_FILE:-} ]] || args+=(-readpass "$SV_SIGN_PASSWORD_FILE")
[[ -z ${SV_SIGN_TIMESTAMP_URL:-} ]] || args+=(-ts "$SV_SIGN_TIMESTAMP_URL")
signed=$file.signing
rm -f "$signed"
trap 'rm -f "$signed"' EXIT
osslsigncode "${args[@]}" -in "$file" -out "$signed" >/dev/null
chmod --reference="$file" "$signed"
mv -f "$signed" "$file"
trap - EXIT
echo "sign: signed $file"
