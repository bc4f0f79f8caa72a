#!/usr/bin/env bash
# A taken DNS port under Wine, named through the Windows look-up (the IP helper's owner tables):
# a first `sorvanta.exe debug` holds the DNS port over UDP and TCP, IPv4 and IPv6 (its data, log
# and cache in a folder of their own); a second one with the same DnsPort must then say on its
# console and in its log that the port is in use by another program, naming sorvanta.exe where
# Wine tells the owner (UDP), show 0 for its four DNS listeners in /metrics and a red notice for
# each on the dashboard, and serve its block server and web admin all the same.
# Usage: wine_port_taken_test.sh <sorvanta.exe> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
exe=$1
work=$2

source "$(dirname "$0")/wine_common.sh"
wine_prefix

dns=$(freeport) closed=$(freeport)
root=$WINEPREFIX/drive_c/ProgramData/Kalnor/Sorvanta
mkdir -p "$root"
config() {  # config <block port> <admin port> [extra lines]: the one configuration file both read
  cat >"$root/config.properties" <<CONF
DnsPort=$dns
BlockServerListen=127.0.0.1:$1
HttpListen=127.0.0.1:$2
RelayNameServer=127.0.0.1
RelayNameServerPort=$closed
UpdateIndexURL=http://127.0.0.1:$closed/index
UpdateChunkBaseURL=http://127.0.0.1:$closed/
InitialPassword=wine-e2e
BlocklistSources=
log-level=info
${3-}
CONF
}
cp "$exe" "$work/sorvanta.exe"

# The holder: the same program, its files apart from the second one's.
config "$(freeport)" "$(freeport)" "DataPath=C:/holder/data
LogsPath=C:/holder/logs
CachePath=C:/holder/cache"
"$wine" "$work/sorvanta.exe" debug >"$work/console-holder.txt" 2>&1 &
pids+=($!)
if ! waitfor "$WINEPREFIX/drive_c/holder/logs/sorvanta.log" "Service Running" 240; then
  echo "FAILED: the holder did not start"; cat "$work/console-holder.txt"; exit 1
fi
if grep -qF '[CRT]' "$WINEPREFIX/drive_c/holder/logs/sorvanta.log"; then
  echo "FAILED: the holder could not listen:"; grep -F '[CRT]' "$WINEPREFIX/drive_c/holder/logs/sorvanta.log"; exit 1
fi

block=$(freeport) admin=$(freeport)
config "$block" "$admin"
"$wine" "$work/sorvanta.exe" debug >"$work/console.txt" 2>&1 &
pids+=($!)
log=$root/logs/sorvanta.log
if ! waitfor "$log" "Service Running" 240; then
  echo "FAILED: no \"Service Running\" in $log"; tail -40 "$log" "$work/console.txt" 2>/dev/null; exit 1
fi
waitfor "$work/console.txt" "DNS server (TCP, IPv6)" 10

cause="port $dns is in use by another program"
console=$(tr -d '\r' <"$work/console.txt")
for listener in "UDP, IPv4" "UDP, IPv6"; do
  # Wine tells the owner of a UDP socket: the holder.
  matches "console: DNS server ($listener) names the holder" \
    "^sorvanta\.error\(1\): DNS server \($listener\) is not listening: $cause \(sorvanta\.exe, pid [0-9]+\)$" "$console"
done
for listener in "TCP, IPv4" "TCP, IPv6"; do
  contains "console: DNS server ($listener) says the port is in use" \
    "sorvanta.error(1): DNS server ($listener) is not listening: $cause" "$console"
done
crt=$(grep -F '[CRT]' "$log")
for name in UDP4 UDP6; do
  matches "log: the $name line names the holder" \
    "\[CRT\] Failed to setup the local $name name server: $cause \(sorvanta\.exe, pid [0-9]+\)$" "$crt"
done
for name in TCP4 TCP6; do
  contains "log: the $name line says the port is in use" "[CRT] Failed to setup the local $name name server: $cause" "$crt"
done

metrics=$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/metrics")
for listener in dns_udp4 dns_udp6 dns_tcp4 dns_tcp6; do
  contains "gauge: $listener is down" "sorvanta_listener_up{listener=\"$listener\"} 0" "$metrics"
done
for listener in block_server web_admin; do
  contains "gauge: $listener is up" "sorvanta_listener_up{listener=\"$listener\"} 1" "$metrics"
done
dashboard=$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/")
for listener in "UDP, IPv4" "UDP, IPv6" "TCP, IPv4" "TCP, IPv6"; do
  contains "dashboard: a red notice for DNS server ($listener)" \
    "<div class=\"alert alert-danger notice\" role=\"alert\"><strong>DNS server ($listener)</strong> is not listening: $cause" \
    "$dashboard"
done
contains "the block server serves" "200" \
  "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$block/ads/banner.gif")"

if ((failures)); then echo "$failures check(s) failed; console output:"; tail -20 "$work"/console*.txt; exit 1; fi
echo "all checks passed"
