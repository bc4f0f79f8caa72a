#!/usr/bin/env bash
# Backup, restore and following under Wine: `sorvanta.exe debug` with a data root in a private
# Wine prefix, on free loopback ports. A backup taken through the API is a tar.gz that tar reads;
# the server changed and the backup restored brings the lists back (in the prefix's ProgramData,
# with an automatic backup of the state before, and in the DNS answers); a damaged backup changes
# nothing. Then the Windows program follows a native primary over WinHTTP (a read-only token,
# If-None-Match): a change on the primary reaches it.
# Usage: wine_backup_test.sh <sorvanta.exe> <native bin dir> <work dir>   (exit 77: Wine cannot start)
set -uo pipefail
exe=$1
bin=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

source "$(dirname "$0")/wine_common.sh"
wine_prefix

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
InitialPassword=wine-backup
BlocklistSources=
log-level=debug
CONF
cp "$exe" "$work/sorvanta.exe"
"$wine" "$work/sorvanta.exe" debug >"$work/console.txt" 2>&1 &
server=$!
pids+=("$server")
log=$root/logs/sorvanta.log
if ! waitfor "$log" "Service Running" 240; then
  echo "FAILED: no \"Service Running\" in $log"; cat "$log" "$work/console.txt" 2>/dev/null | tail -40; exit 1
fi

api=(curl -s -u admin:wine-backup)
url=http://127.0.0.1:$admin/api/v1
dig=(dig @127.0.0.1 -p "$dns" +time=5 +tries=2)
json() { "${api[@]}" -H 'Content-Type: application/json' "$@"; }

json -X POST -d '{"domain": "ads.example.com"}' "$url/custom-blocklist" >/dev/null
json -X POST -d '{"domain": "fine.example.org"}' "$url/exceptions" >/dev/null
json -X PATCH -d '{"BlockServerEnabled": false}' "$url/settings" >/dev/null
check "blocked before the backup" "NXDOMAIN" "$("${dig[@]}" ads.example.com A | grep -o 'status: [A-Z]*' | cut -d' ' -f2)"

check "backup downloaded" "200" "$("${api[@]}" -o "$work/backup.tar.gz" -w '%{http_code}' "$url/backup")"
contains "the backup is a tar.gz with its manifest" "manifest.json" "$(tar tzf "$work/backup.tar.gz" 2>&1)"
contains "the backup holds the custom blocklist" "custom-blocklist/custom.blocklist.dat" "$(tar tzf "$work/backup.tar.gz" 2>&1)"

# The server changed after the backup.
"${api[@]}" -X DELETE "$url/custom-blocklist/ads.example.com" >/dev/null
json -X POST -d '{"domain": "later.example.org"}' "$url/exceptions" >/dev/null
check "not blocked after the change" "NOERROR" "$("${dig[@]}" ads.example.com A | grep -o 'status: [A-Z]*' | cut -d' ' -f2)"

# A damaged backup changes nothing.
head -c 200 "$work/backup.tar.gz" >"$work/damaged.tar.gz"
before=$(sha256sum "$root/data/exceptions.dat" "$root/data/custom.blocklist.dat" 2>/dev/null)
got=$("${api[@]}" -H 'Content-Type: application/gzip' --data-binary @"$work/damaged.tar.gz" -w ' %{http_code}' "$url/restore")
contains "a damaged backup is refused" "backup_damaged" "$got"
check "... with 422" "422" "${got##* }"
check "... and nothing changed" "$before" "$(sha256sum "$root/data/exceptions.dat" "$root/data/custom.blocklist.dat" 2>/dev/null)"

# The backup restored, through the Backup page's upload.
code=$("${api[@]}" -o "$work/restored.html" -w '%{http_code}' -F "backup=@$work/backup.tar.gz;type=application/gzip" \
  "http://127.0.0.1:$admin/backup/restore")
check "restored through the page" "200" "$code"
contains "the page reports it" "Restored." "$(cat "$work/restored.html")"
check "blocked again, without a restart" "NXDOMAIN" "$("${dig[@]}" ads.example.com A | grep -o 'status: [A-Z]*' | cut -d' ' -f2)"
check "the exceptions are the backup's" '{"domains":["fine.example.org"]}' "$("${api[@]}" "$url/exceptions")"
contains "the restored list is in the prefix's ProgramData" "ads.example.com" \
  "$(tr -c '[:print:]\n' ' ' <"$root/data/custom.blocklist.dat" 2>/dev/null)"
contains "the state before was saved as an automatic backup" "auto-" "$(ls "$root/data/backups" 2>/dev/null)"
contains "the automatic backup holds the later exception" "later.example.org" \
  "$(tar xzOf "$root/data/backups/"auto-*.tar.gz exceptions/exceptions.dat 2>/dev/null | tr -c '[:print:]\n' ' ')"

# Following a native primary through WinHTTP.
pdrive=$work/primary
proot=$pdrive/ProgramData/Kalnor/Sorvanta
mkdir -p "$proot"
padmin=$(freeport) pdns=$(freeport) pblock=$(freeport)
cat >"$proot/config.properties" <<CONF
DnsPort=$pdns
BlockServerListen=127.0.0.1:$pblock
HttpListen=127.0.0.1:$padmin
RelayNameServer=127.0.0.1
RelayNameServerPort=$upstream
InitialPassword=native-primary
BlocklistSources=
log-level=debug
CONF
SystemDrive=$pdrive "$bin/sorvanta" debug >"$work/primary.txt" 2>&1 &
primary=$!
pids+=("$primary")
waitfor "$proot/logs/sorvanta.log" "Service Running" 60 || { echo "FAILED: the native primary did not start"; failures=$((failures + 1)); }
ptoken=$(curl -s -u admin:native-primary -d 'name=wine' -d 'scope=read-only' "http://127.0.0.1:$padmin/tokens/create" | grep -o 'svt_[0-9a-f]*' | head -1)
curl -s -u admin:native-primary -H 'Content-Type: application/json' -d '{"domain": "primary.example.net"}' \
  "http://127.0.0.1:$padmin/api/v1/custom-blocklist" >/dev/null
# The follower takes the primary's settings too: blocked names answer NXDOMAIN there as well.
curl -s -u admin:native-primary -H 'Content-Type: application/json' -X PATCH -d '{"BlockServerEnabled": false}' \
  "http://127.0.0.1:$padmin/api/v1/settings" >/dev/null
got=$(json -X PUT -d "{\"primary\": \"http://127.0.0.1:$padmin\", \"token\": \"$ptoken\", \"interval\": 1}" -w ' %{http_code}' "$url/follow")
check "set to follow the native primary" "200" "${got##* }"
if waitfor "$log" "Following http://127.0.0.1:$padmin: took the" 60; then
  echo "ok: the Windows follower took the primary's backup"
  deadline=$((SECONDS + 20)); st=""
  while ((SECONDS < deadline)); do
    st=$("${dig[@]}" primary.example.net A | grep -o 'status: [A-Z]*' | cut -d' ' -f2)
    [[ $st == NXDOMAIN ]] && break
    sleep 0.5
  done
  check "the primary's name is blocked on the follower" "NXDOMAIN" "$st"
  sleep 3
  status=$(curl -s -H "Authorization: Bearer $ptoken" "$url/follow")
  contains "in sync, no error" '"lastError":null' "$status"
  # Unchanged pulls are conditional: the primary answers them 304 without a body.
  if waitfor "$proot/logs/sorvanta.log" "Backup unchanged since the copy asked about (304)" 20; then
    echo "ok: the Windows follower asks with If-None-Match and gets 304"
  else
    echo "FAILED: no conditional pull reached the primary"; failures=$((failures + 1))
  fi
  curl -s -u admin:native-primary -X DELETE "http://127.0.0.1:$padmin/api/v1/custom-blocklist/primary.example.net" >/dev/null
  deadline=$((SECONDS + 30)); st=""
  while ((SECONDS < deadline)); do
    st=$("${dig[@]}" primary.example.net A | grep -o 'status: [A-Z]*' | cut -d' ' -f2)
    [[ $st == NOERROR ]] && break
    sleep 0.5
  done
  check "a change on the primary reaches the Windows follower" "NOERROR" "$st"
  check "the follower refuses changes of its own" "409" \
    "$(json -o /dev/null -w '%{http_code}' -X POST -d '{"domain": "own.example.org"}' "$url/exceptions")"
else
  echo "FAILED: the Windows follower did not take the primary's backup"; grep -F "Following" "$log" | tail -5
  failures=$((failures + 1))
fi

kill "$server" 2>/dev/null; wait "$server" 2>/dev/null
kill "$primary" 2>/dev/null; wait "$primary" 2>/dev/null
if ((failures)); then echo "$failures check(s) failed"; tail -30 "$log"; exit 1; fi
echo "all checks passed"
