#!/usr/bin/env bash
# Installs what is needed, builds, and runs the server in the console ("sorvanta debug").
# Data lives under ./ProgramData/Kalnor/Sorvanta (SystemDrive is empty on Linux). On the first
# run this writes config.properties there with a random admin password and prints it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --run
scripts/build.sh release sorvanta sorvanta-publish
root=ProgramData/Kalnor/Sorvanta
mkdir -p "$root"
if ! ls "$root"/config.* >/dev/null 2>&1; then
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | cut -c1-16)
  umask 077
  printf 'InitialPassword=%s\n' "$password" > "$root/config.properties"
  echo "Created $root/config.properties"
fi
if [[ ! -f $root/data/profile.dat ]]; then
  echo "Web admin: http://localhost:8053/  user: admin  password: the InitialPassword in $root/config.properties"
  grep -h '^InitialPassword' "$root"/config.properties 2>/dev/null || true
fi
exec build/release/bin/sorvanta debug
