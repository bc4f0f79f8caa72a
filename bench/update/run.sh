#!/usr/bin/env bash
# Update benchmark: publishes a generated list of N names (default 1,000,000), serves it on a
# free loopback port with python3's static web server, and runs one forced update from an empty
# cache (download, assemble, load, replace, save). Then 1% of the names change, clustered or
# scattered, the list is published again, and an unforced update shows what it downloads.
# Usage: bench/update/run.sh [N] [average chunk size in bytes]
set -euo pipefail
cd "$(dirname "$0")/../.."
names=${1:-1000000}
chunk=${2:-65536}
build=build/bench-update

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF >/dev/null
cmake --build "$build" --target sorvanta-publish sorvanta-update-bench -- -j2 >/dev/null
publish=$build/bin/sorvanta-publish
driver=$build/bin/sorvanta-update-bench

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== generating $names names"
python3 bench/update/gen_lists.py "$names" "$work/list"
mkdir -p "$work/www"
echo "== publishing (average chunk $chunk bytes)"
TIMEFORMAT="publish: %R s"
time "$publish" --chunk-size "$chunk" "$work/list-base.txt" "$work/www/base"
for variant in clustered scattered; do
  cp -a "$work/www/base" "$work/www/$variant"
  "$publish" --chunk-size "$chunk" "$work/list-$variant.txt" "$work/www/$variant" >"$work/publish-$variant.txt"
done

# A free loopback port: bound once to find it, then handed to the server (checked below).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
server=$!
up=
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/base/index" && up=1 && break
  sleep 0.1
done
[[ -n $up ]] || { echo "the static web server did not come up on port $port" >&2; exit 1; }
url=http://127.0.0.1:$port

echo "== forced update from an empty cache"
"$driver" "$work/root" "$url/base/index" "$url/base/" --force
for variant in clustered scattered; do
  echo "== 1% of the names changed ($variant); unforced update"
  cp -a "$work/root" "$work/root-$variant"
  "$driver" "$work/root-$variant" "$url/$variant/index" "$url/$variant/"
done
