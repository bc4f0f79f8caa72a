#!/usr/bin/env bash
# Installs everything needed to build, run and test Sorvanta on Debian 12. Safe to run again:
# it only installs what is missing. With --run it installs only what building and running the
# server needs (no browser, DNS clients or Windows cross tools).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make
  # libraries
  libldns-dev libcurl4-openssl-dev libssl-dev libcrypt-dev
  zlib1g-dev libre2-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  libkainjow-mustache-dev libsqlite3-dev
  # networking and the HTTP servers: Boost.Asio and Boost.Beast, header-only
  libboost1.81-dev
  # test framework and the tests' HTTP client and fake servers (the build configures the
  # tests), web libraries
  libgtest-dev libgmock-dev libcpp-httplib-dev nodejs curl python3 procps iproute2
)
TEST_PACKAGES=(
  # real clients and the browser test
  bind9-dnsutils knot-dnsutils chromium
  # the metrics test reads /metrics with prometheus_client's parser
  python3-prometheus-client
  # the query log tests hold its file open from the sqlite3 shell, as a user might
  sqlite3
  # the Windows program: cross compiler, zlib for mingw, what cross-building Debian source
  # packages needs, the installer compiler and zip, and Wine to run it all
  g++-mingw-w64-x86-64 libz-mingw-w64-dev dpkg-dev autoconf automake libtool unicode-data nsis zip wine64
  # the program's icon (made from assets/logo.png) and the optional code signing
  icoutils osslsigncode
  # SQLite's source makes its one-file form with tclsh
  tcl
)
[[ ${1:-} == --run ]] || APT_PACKAGES+=("${TEST_PACKAGES[@]}")

# The Windows build cross-builds some libraries from Debian's source packages (apt-get source),
# which needs a deb-src entry for the same sources as the binary packages.
src_list=/etc/apt/sources.list.d/sorvanta-deb-src.sources
add_source_entry() {
  [[ ${1:-} == --run ]] && return
  apt-cache showsrc ldns 2>/dev/null | grep -q '^Package: ldns' && return
  local sources=/etc/apt/sources.list.d/debian.sources
  if [[ -f $sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' "$sources" >"$src_list"
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${src_list%.sources}.list"
  fi
  apt_updated=1
  apt-get update -qq
}
apt_updated=0
add_source_entry "${1:-}"

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  ((apt_updated)) || apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Pinned web libraries (package-lock.json); reinstalled only when the lock file changes.
if [[ -f package-lock.json ]]; then
  stamp=node_modules/.sorvanta-lock.sha256
  want=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
    echo "install-deps: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
    echo "$want" > "$stamp"
  fi
fi
