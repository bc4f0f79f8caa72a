#!/usr/bin/env bash
# Local names under Wine: the real `sorvanta.exe debug` with a localnames.json, a hosts file in
# data/hosts and a conditional forwarder to a fake upstream on loopback answers dig with its own
# records (authoritative), NXDOMAIN in a local zone, the PTR made from an A record, the hosts
# file's name (and one added while it runs), and the forwarder's answer; the Windows paths of the
# data folder, the file watcher and the forwarders' upstream sets are the ones under test.
# Usage: wine_localnames_test.sh <sorvanta.exe> <fake_upstream.py> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
exe=$1
fake=$2
work=$3

source "$(dirname "$0")/wine_common.sh"
wine_prefix

dns=$(freeport) closed=$(freeport) upstream=$(freeport) block=$(freeport) admin=$(freeport)
python3 "$fake" --udp "$upstream" --limit 600 >"$work/fake.txt" 2>&1 &
pids+=($!)
root=$WINEPREFIX/drive_c/ProgramData/Kalnor/Sorvanta
mkdir -p "$root/data/hosts"
cat >"$root/config.properties" <<CONF
DnsPort=$dns
BlockServerListen=127.0.0.1:$block
HttpListen=127.0.0.1:$admin
RelayNameServer=127.0.0.1
RelayNameServerPort=$closed
UpdateIndexURL=http://127.0.0.1:$closed/index
UpdateChunkBaseURL=http://127.0.0.1:$closed/
InitialPassword=wine-e2e
BlocklistSources=
log-level=info
CONF
cat >"$root/data/localnames.json" <<JSON
{
  "format": "sorvanta local names 1",
  "publishPtr": true,
  "answerPrivateReverse": false,
  "zones": ["home.arpa"],
  "forwarders": [{"domain": "corp.example", "upstreams": "127.0.0.1:$upstream"}],
  "records": [
    {"name": "nas.home.arpa", "type": "A", "ttl": 300, "data": "192.168.1.10"},
    {"name": "www.home.arpa", "type": "CNAME", "ttl": 300, "data": "nas.home.arpa"},
    {"name": "*.dev.example", "type": "A", "ttl": 60, "data": "10.0.0.5"}
  ]
}
JSON
printf '# the living room\r\n192.168.1.50 tv.home.arpa\r\n' >"$root/data/hosts/lan"
cp "$exe" "$work/sorvanta.exe"

"$wine" "$work/sorvanta.exe" debug >"$work/console.txt" 2>&1 &
pids+=($!)
log=$root/logs/sorvanta.log
if ! waitfor "$log" "Service Running" 240; then
  echo "FAILED: no \"Service Running\" in $log"; tail -40 "$log" "$work/console.txt" 2>/dev/null; exit 1
fi

q() { dig @127.0.0.1 -p "$dns" +time=5 +tries=2 "$@"; }
# Each case: description, dig arguments, what the answer holds.
check() {  # check <description> <regex> <dig args...>
  local what=$1 re=$2
  shift 2
  matches "$what" "$re" "$(q "$@" | tr -s ' \t' ' ')"
}
check "an own A record, authoritative" "flags: qr aa" nas.home.arpa A
check "its address" "nas\.home\.arpa\. 300 IN A 192\.168\.1\.10" nas.home.arpa A
check "the CNAME within local names" "www\.home\.arpa\. 300 IN CNAME nas\.home\.arpa\." www.home.arpa A
check "the wildcard" "web\.dev\.example\. 60 IN A 10\.0\.0\.5" web.dev.example A
check "the PTR made from the A record" "IN PTR nas\.home\.arpa\." -x 192.168.1.10
check "NXDOMAIN in the local zone" "status: NXDOMAIN" printer2.home.arpa A
check "NODATA at an own name" "flags: qr aa rd ra; QUERY: 1, ANSWER: 0," nas.home.arpa MX
check "the hosts file's name" "tv\.home\.arpa\. [0-9]+ IN A 192\.168\.1\.50" tv.home.arpa A
check "the forwarder's answer" "host\.corp\.example\. 60 IN A 192\.0\.2\.7" host.corp.example A
check "other names still go to the (closed) main upstream" "status: SERVFAIL" other.example.org A

# A file added while it runs is read within seconds.
printf '192.168.1.51 radio.home.arpa\r\n' >"$root/data/hosts/kitchen"
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)) && ! q radio.home.arpa A | grep -q 192.168.1.51; do sleep 1; done
check "a hosts file added later" "radio\.home\.arpa\. [0-9]+ IN A 192\.168\.1\.51" radio.home.arpa A

if ((failures)); then echo "$failures check(s) failed; log:"; tail -30 "$log"; exit 1; fi
echo "all checks passed"
