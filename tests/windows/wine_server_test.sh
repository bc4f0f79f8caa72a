#!/usr/bin/env bash
# The Windows program under Wine, from the outside: `sorvanta.exe debug` with a data root in a
# private Wine prefix, on free loopback ports, against a local update service (published with the
# native sorvanta-publish, served by python's static web server) and a stand-in upstream. Real
# clients ask it: dig and kdig (blocked answer over UDP and TCP, relayed answer), curl (block
# server GIF, web admin login and an added exception, which must be in exceptions.dat under the
# prefix's ProgramData and hold after a restart), and the query log's rows through the admin's
# search and export. The log must be in the data root's logs folder.
# Ctrl+C (SIGINT, which Wine hands to the console control handlers) stops the second run in order.
# Then encrypted upstreams: DNS over TLS (OpenSSL) and DNS over HTTPS (WinHTTP) to local fronts
# whose certificates chain to a test authority given as RelayTrustFile, each query over one kept
# connection, and a certificate for another name refused with its log line.
# Usage: wine_server_test.sh <sorvanta.exe> <native bin dir> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
exe=$1
bin=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

source "$(dirname "$0")/wine_common.sh"
wine_prefix

# The update service and the upstream.
printf '# test list\nads.example.com\n0.0.0.0 tracker.example.net\n' >"$work/list.txt"
"$bin/sorvanta-publish" "$work/list.txt" "$work/service" >/dev/null 2>&1 || { echo "FAILED: publish"; exit 1; }
web=$(freeport)
python3 -m http.server "$web" --bind 127.0.0.1 --directory "$work/service" >/dev/null 2>&1 &
pids+=($!)
upstream=$(freeport)
python3 "$here/fake_upstream.py" --udp "$upstream" --limit 900 &
pids+=($!)

dns=$(freeport) block=$(freeport) admin=$(freeport)
root=$WINEPREFIX/drive_c/ProgramData/Kalnor/Sorvanta
mkdir -p "$root"
cat >"$root/config.properties" <<CONF
DnsPort=$dns
BlockServerListen=127.0.0.1:$block
HttpListen=127.0.0.1:$admin
RelayNameServer=127.0.0.1
RelayNameServerPort=$upstream
UpdateIndexURL=http://127.0.0.1:$web/index
UpdateChunkBaseURL=http://127.0.0.1:$web/
InitialPassword=wine-e2e
BlocklistSources=
log-level=debug
CONF
cp "$exe" "$work/sorvanta.exe"

server=""
start_server() {  # start_server <run number>
  "$wine" "$work/sorvanta.exe" debug >"$work/console-$1.txt" 2>&1 &
  server=$!
  pids+=("$server")
}
stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
}

log=$root/logs/sorvanta.log
start_server 1
if ! waitfor "$log" "Service Running" 240; then
  echo "FAILED: no \"Service Running\" in $log"; cat "$log" "$work/console-1.txt" 2>/dev/null | tail -40; exit 1
fi
echo "ok: the log is in the data root's logs folder ($log)"
contains "first start builds the blocklist from the update service" "Blocklist Update Complete" "$(cat "$log")"

dig=(dig @127.0.0.1 -p "$dns" +time=5 +tries=2)
for transport in +notcp +tcp; do
  got=$("${dig[@]}" "$transport" tracker.example.net A)
  contains "dig $transport blocked answer" "status: NOERROR" "$got"
  if grep -qE 'tracker\.example\.net\.[[:space:]]+0[[:space:]]+IN[[:space:]]+A' <<<"$got"; then
    echo "ok: dig $transport blocked answer has TTL 0"
  else
    echo "FAILED: dig $transport blocked answer:"; echo "$got"; failures=$((failures + 1))
  fi
done
got=$(kdig @127.0.0.1 -p "$dns" +tcp +timeout=5 ads.example.com A 2>&1)
contains "kdig +tcp blocked answer" "status: NOERROR" "$got"
got=$("${dig[@]}" +short allowed.example.org A)
check "relayed answer from the upstream" "192.0.2.7" "$got"

check "block server GIF" "200 image/gif 42" \
  "$(curl -s -o /dev/null -w '%{http_code} %{content_type} %{size_download}' "http://127.0.0.1:$block/ads/banner.gif")"
check "web admin refuses a wrong password" "401" \
  "$(curl -s -o /dev/null -w '%{http_code}' -u admin:wrong "http://127.0.0.1:$admin/")"
contains "web admin login" "Sorvanta Server" "$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/")"
contains "about page with the heap figures" "HeapAlloc" "$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/about")"
contains "metrics" "process_resident_memory_bytes" "$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/metrics")"
# The query log: the queries above are rows of data/querylog.db, found by a name search and in a
# CSV export (the writer commits about once a second).
rows=""
for _ in $(seq 1 50); do
  rows=$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/querylog/tail?after=0&name=example")
  grep -q 'allowed.example.org' <<<"$rows" && grep -q 'ads.example.com' <<<"$rows" && break
  sleep 0.3
done
# The row's fields come in name order: "name" is followed by "outcome".
contains "query log: a blocked row with its list" '"name":"ads.example.com","outcome":"blocked (list: Blocklist)"' "$rows"
contains "query log: the relayed row's answer" '"answer":"192.0.2.7"' "$rows"
contains "query log: a TCP row" '"protocol":"TCP"' "$rows"
contains "query log: CSV export" "allowed.example.org" \
  "$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/querylog/export?format=csv&name=allowed")"
[[ -e $root/data/querylog.db ]] && echo "ok: query log file in the data folder" ||
  { echo "FAILED: no $root/data/querylog.db"; failures=$((failures + 1)); }
curl -s -o /dev/null -u admin:wine-e2e -d domain=tracker.example.net "http://127.0.0.1:$admin/exceptions/create"
contains "the exception is saved in the prefix's ProgramData" "tracker.example.net" \
  "$(cat "$root/data/exceptions.dat" 2>/dev/null | tr -c '[:print:]\n' ' ')"
check "an excepted name is relayed" "192.0.2.7" "$("${dig[@]}" +short tracker.example.net A)"

stop_server
start_server 2
if waitfor "$log" "Service Running" 240 2; then
  check "the exception holds after a restart" "192.0.2.7" "$("${dig[@]}" +short tracker.example.net A)"
  contains "the exception is listed after a restart" "tracker.example.net" \
    "$(curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/exceptions")"
else
  echo "FAILED: the second start did not come up"; tail -20 "$log"; failures=$((failures + 1))
fi

# Ctrl+C: Wine turns SIGINT to the program's process into CTRL_C_EVENT for the console control
# handlers, as a console's Ctrl+C would. The server must stop in order and exit cleanly.
kill -INT "$server"
code=""
for _ in $(seq 1 240); do
  # An ended child stays a zombie until waited for: ps still lists it, with state Z.
  if [[ $(ps -o stat= -p "$server") != [^Z]* ]]; then wait "$server"; code=$?; break; fi
  sleep 0.5
done
if [[ -z $code ]]; then
  echo "FAILED: Ctrl+C did not end the program"; failures=$((failures + 1))
  stop_server
else
  check "Ctrl+C: exit code" "0" "$code"
  console=$(tr -d '\r' <"$work/console-2.txt")
  contains "Ctrl+C: the console reports the stop" "sorvanta.info(1): sorvanta service stopped" "$console"
  started=$(grep -nF "Service Running" "$log" | tail -1 | cut -d: -f1)
  stopped=$(grep -nF "Service Stopped" "$log" | tail -1 | cut -d: -f1)
  if [[ -n $started && -n $stopped ]] && ((stopped > started)); then
    echo "ok: Ctrl+C: \"Service Stopped\" logged after the second \"Service Running\""
  else
    echo "FAILED: Ctrl+C: no \"Service Stopped\" after the second start:"; tail -20 "$log"; failures=$((failures + 1))
  fi
fi

# Encrypted upstreams. Both fronts' certificates are issued by a test authority whose certificate
# alone is the trust file (a private resolver's own authority), so only the name can be wrong.
# RSA rather than EC keys: Wine's crypt32 finds some valid ECDSA signatures invalid (seen with an
# r shorter than 32 bytes, about one P-256 certificate in 256).
certs=$work/certs
mkdir -p "$certs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Sorvanta Test Authority" \
  -keyout "$certs/ca.key" -out "$certs/ca.pem" >/dev/null 2>&1
mkcert() {  # mkcert <file stem> <common name> <subjectAltName>: issued by the test authority
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$certs/$1.key" -out "$certs/$1.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$3" >"$certs/$1.ext"
  openssl x509 -req -in "$certs/$1.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial -days 2 \
    -extfile "$certs/$1.ext" -out "$certs/$1.pem" >/dev/null 2>&1
}
mkcert good dot.test DNS:dot.test,IP:127.0.0.1
mkcert other other.test DNS:other.test
cp "$certs/ca.pem" "$root/trust.pem"
tls=$(freeport) https=$(freeport) other=$(freeport)
python3 "$here/fake_upstream.py" --tls "$tls" --https "$https" --cert "$certs/good.pem" --key "$certs/good.key" \
  --events "$work/events" --limit 900 &
pids+=($!)
python3 "$here/fake_upstream.py" --https "$other" --cert "$certs/other.pem" --key "$certs/other.key" --limit 900 &
pids+=($!)

runs=2
relay_through() {  # relay_through <RelayNameServer> [RelayTrustFile]: the server restarted with these
  stop_server
  sed -i '/^RelayNameServer=/d; /^RelayTrustFile=/d' "$root/config.properties"
  printf 'RelayNameServer=%s\nRelayTrustFile=%s\n' "$1" "${2-C:/ProgramData/Kalnor/Sorvanta/trust.pem}" \
    >>"$root/config.properties"
  runs=$((runs + 1))
  start_server "$runs"
  if waitfor "$log" "Service Running" 240 "$runs"; then return 0; fi
  echo "FAILED: no start with RelayNameServer=$1"; tail -20 "$log"; failures=$((failures + 1))
  return 1
}
counted() {  # counted: the connections the program counts to its one upstream (/api/summary)
  curl -s -u admin:wine-e2e "http://127.0.0.1:$admin/api/summary" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["upstreams"][0]["connections"])' 2>/dev/null
}
asked() {  # asked <prefix>: three relayed answers for fresh names
  local i
  for i in 1 2 3; do
    check "$1: relayed answer $i" "192.0.2.7" "$("${dig[@]}" +short "$1-$i.example.org" A | tr '\n' ' ' | xargs)"
  done
}

if relay_through "tls://127.0.0.1:$tls#dot.test"; then
  asked "DNS over TLS"
  check "DNS over TLS: one connection for every query" "1" "$(grep -c '^tls$' "$work/events")"
  check "DNS over TLS: the program counts it" "1" "$(counted)"
fi
if relay_through "https://127.0.0.1:$https/dns-query"; then
  asked "DNS over HTTPS"
  check "DNS over HTTPS: one connection for every query" "1" "$(grep -c '^https$' "$work/events")"
  check "DNS over HTTPS: the program counts it" "1" "$(counted)"
  check "DNS over HTTPS: a query whose connection broke is sent again" "192.0.2.7" \
    "$("${dig[@]}" +short drop-once.example.org A)"
  check "DNS over HTTPS: ... on a new connection" "2" "$(grep -c '^https$' "$work/events")"
fi
if relay_through "tls://127.0.0.1:$tls#wrong.test, https://127.0.0.1:$other/dns-query"; then
  contains "wrong names: SERVFAIL" "status: SERVFAIL" "$("${dig[@]}" refused.example.org A)"
  for line in "Upstream tls://127.0.0.1:$tls#wrong.test refused: certificate is not for wrong.test" \
    "Upstream https://127.0.0.1:$other/dns-query refused: certificate is not for 127.0.0.1"; do
    waitfor "$log" "$line" 10
    contains "refused with its log line" "$line" "$(grep -F ' refused: ' "$log")"
  done
fi
# Without the trust file the test certificate is trusted by nothing: Windows' store decides.
if relay_through "https://127.0.0.1:$https/dns-query" ""; then
  contains "DNS over HTTPS without the trust file: SERVFAIL" "status: SERVFAIL" "$("${dig[@]}" untrusted.example.org A)"
fi
stop_server

if ((failures)); then echo "$failures check(s) failed; console output:"; tail -20 "$work"/console-*.txt; exit 1; fi
echo "all checks passed"
