#!/usr/bin/env bash
# Cold start with a 1,000,000-name blocklist.dat and blocked-answer qps: native Linux vs Wine.
# Usage: bench/windows/run.sh [work dir]   (default build/windows-bench; on demand, not part of CI)
# Needs build/release/bin/{sorvanta,sorvanta-publish} and build/windows/bin/sorvanta.exe, dnsperf and Wine.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd); m=$(mkdir -p "${1:-$repo/build/windows-bench}" && cd "${1:-$repo/build/windows-bench}" && pwd); bin=$repo/build/release/bin; exe=$repo/build/windows/bin/sorvanta.exe
W=/usr/lib/wine/wine64
export WINEPREFIX=$m/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
freeport() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
pids=()
trap 'for p in "${pids[@]}"; do kill $p 2>/dev/null; done; /usr/lib/wine/wineserver -k 2>/dev/null' EXIT
if [[ ! -f $m/list.txt ]]; then
  python3 -c 'import sys
with open(sys.argv[1],"w") as f:
    for i in range(1000000): f.write("ad%d.tracker%d.example\n" % (i, i % 997))' $m/list.txt
  "$bin/sorvanta-publish" $m/list.txt $m/service >/dev/null
fi
web=$(freeport)
python3 -m http.server $web --bind 127.0.0.1 --directory $m/service >/dev/null 2>&1 & pids+=($!)
conf() {  # conf <root> <dns port>
  mkdir -p "$1/data"
  printf 'DnsPort=%s\nBlockServerListen=127.0.0.1:%s\nHttpListen=127.0.0.1:%s\nRelayNameServer=127.0.0.1\nRelayNameServerPort=9\nUpdateIndexURL=http://127.0.0.1:%s/index\nUpdateChunkBaseURL=http://127.0.0.1:%s/\nInitialPassword=x\nBlocklistSources=\n' \
    "$2" "$(freeport)" "$(freeport)" "$web" "$web" >"$1/config.properties"
}
q=ad123456.tracker825.example
waitanswer() {  # waitanswer <port>: seconds until the blocked name is answered NOERROR
  local t0=$(date +%s.%N)
  for _ in $(seq 1 1200); do
    dig @127.0.0.1 -p $1 +time=1 +tries=1 $q A 2>/dev/null | grep -q "status: NOERROR" && break
    sleep 0.1
  done
  python3 -c "print('%.2f' % ($(date +%s.%N) - $t0))"
}
# Native: first start builds blocklist.dat; the cold start is the second one.
lin=$m/linux; mkdir -p $lin; dl=$(freeport); conf $lin/ProgramData/Kalnor/Sorvanta $dl
if [[ ! -f $lin/ProgramData/Kalnor/Sorvanta/data/blocklist.dat ]]; then
  SystemDrive=$lin $bin/sorvanta debug >$m/linux-build.txt 2>&1 & p=$!
  echo "native first start (builds the list): $(waitanswer $dl) s"; kill -INT $p; wait $p
fi
ls -la $lin/ProgramData/Kalnor/Sorvanta/data/blocklist.dat
SystemDrive=$lin $bin/sorvanta debug >$m/linux-cold.txt 2>&1 & p=$!; pids+=($p)
echo "native cold start to first blocked answer: $(waitanswer $dl) s"
printf '%s A\n' $q >$m/q.txt
echo "native qps:"; dnsperf -s 127.0.0.1 -p $dl -d $m/q.txt -l 5 -c 4 -Q 200000 2>&1 | grep -E "Queries per second|Queries lost"
kill -INT $p; wait $p
# Wine: the same blocklist.dat copied into the prefix's data root.
[[ -d $WINEPREFIX/drive_c ]] || timeout 300 $W wineboot -i >/dev/null 2>&1
/usr/lib/wine/wineserver -w
wr=$WINEPREFIX/drive_c/ProgramData/Kalnor/Sorvanta; dw=$(freeport); conf $wr $dw
cp $lin/ProgramData/Kalnor/Sorvanta/data/blocklist.dat $wr/data/
cp "$exe" $m/sorvanta.exe
$W cmd /c "ping -n 120 127.0.0.1 >NUL" >/dev/null 2>&1 & pids+=($!)   # Wine session already up
sleep 3
$W $m/sorvanta.exe debug >$m/wine-cold.txt 2>&1 & p=$!; pids+=($p)
echo "wine cold start to first blocked answer: $(waitanswer $dw) s"
echo "wine qps:"; dnsperf -s 127.0.0.1 -p $dw -d $m/q.txt -l 5 -c 4 -Q 200000 2>&1 | grep -E "Queries per second|Queries lost"
kill -INT $p; wait $p
