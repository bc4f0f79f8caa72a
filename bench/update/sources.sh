#!/usr/bin/env bash
# Blocklist sources benchmark: N distinct names (default 1,000,000) split over three published
# lists (a hosts file, a plain list, an adblock-style list) behind python3's static web server on
# a free loopback port. Runs, each in a fresh process with the live list loaded first:
#   1. first run (empty cache, no list yet): wall time, peak and steady resident memory;
#   2. the same sources again, every one answering 304: time and bytes received;
#   3. one source changed (1% of its names), live list loaded: peak against steady;
#   4. the simple approach on the same cached copies (read everything into a hash set of
#      strings, then build the new set beside the live one), for comparison with run 3;
#   5. a forced update of the N names from a chunked update service (sorvanta-publish).
# Usage: bench/update/sources.sh [N]
set -euo pipefail
cd "$(dirname "$0")/../.."
names=${1:-1000000}
build=build/bench-update

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BENCH=ON -DSORVANTA_TESTS=OFF >/dev/null
cmake --build "$build" --target sorvanta-publish sorvanta-update-bench -- -j2 >/dev/null
driver=$build/bin/sorvanta-update-bench
publish=$build/bin/sorvanta-publish

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== generating $names names in three lists"
mkdir -p "$work/www"
python3 - "$names" "$work/www" <<'PY'
import random, sys
total, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(20160307)
words = ("ad ads track metrics pixel cdn stat beacon tag click serve banner media log analytics "
         "counter promo affiliate push popup video img static data api").split()
tlds = "com net org io info biz co de fr uk ru cn jp".split()
seen, names = set(), []
while len(names) < total:
    n = "%s%d.%s-%s.%s" % (rng.choice(words), rng.randrange(1000000), rng.choice(words), rng.choice(words), rng.choice(tlds))
    if n not in seen:
        seen.add(n)
        names.append(n)
a, b = total * 4 // 10, total * 7 // 10
with open(out + "/hosts", "w") as f:
    f.write("# hosts\n127.0.0.1 localhost\n")
    for i in range(0, a, 2):
        f.write("0.0.0.0 " + " ".join(names[i:min(i + 2, a)]) + "\n")
with open(out + "/plain.txt", "w") as f:
    f.write("# plain\n" + "\n".join(names[a:b]) + "\n")
with open(out + "/adblock.txt", "w") as f:
    f.write("[Adblock Plus 2.0]\n! adblock\n" + "".join("||%s^\n" % n for n in names[b:]))
with open(out + "/all.txt", "w") as f:
    f.write("\n".join(names) + "\n")
PY
"$publish" "$work/www/all.txt" "$work/www/service" >/dev/null
ls -l "$work/www" | awk 'NR>1 {print "  " $5 " bytes  " $9}'

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
server=$!
up=
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/hosts" && up=1 && break
  sleep 0.1
done
[[ -n $up ]] || { echo "the static web server did not come up on port $port" >&2; exit 1; }
url=http://127.0.0.1:$port
sources="$url/hosts $url/plain.txt $url/adblock.txt"

echo "== 1. first run: three sources, empty cache"
"$driver" "$work/root" - - --sources "$sources"
echo "== 2. again: every source answers 304"
"$driver" "$work/root" - - --sources "$sources"
echo "== 3. one source changed (1% of its names), live list loaded"
cp -a "$work/root" "$work/root-naive"
sleep 1  # a new modification time for If-Modified-Since
python3 - "$work/www/plain.txt" <<'PY'
import sys
p = sys.argv[1]
lines = open(p).read().split("\n")
body = [l for l in lines[1:] if l]
cut = len(body) // 100
body = body[cut:] + ["changed%d.example.com" % i for i in range(cut)]
open(p, "w").write(lines[0] + "\n" + "\n".join(body) + "\n")
PY
"$driver" "$work/root" - - --sources "$sources"
echo "== 4. the simple approach on the same copies, live list loaded"
"$driver" "$work/root-naive" - - --sources "$sources" --naive
echo "== 5. forced update of $names names from a chunked update service, empty cache"
"$driver" "$work/root-service" "$url/service/index" "$url/service/" --force
