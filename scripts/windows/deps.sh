#!/usr/bin/env bash
# Cross-builds, for x86_64-w64-mingw32, the compiled libraries the Windows program shares with the
# Linux build, from Debian's source packages (the same versions the Linux build links), into
# <deps dir>/prefix. Each library is built once: a stamp holding its source version marks it done,
# so rebuilding the program does not repeat this.
# Usage: deps.sh <deps dir>
set -euo pipefail
deps=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$deps/prefix
host=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$deps/src"

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  launcher=()
fi
cmake_cross=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
  -DCMAKE_RC_COMPILER="$host-windres" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF "${launcher[@]}")

# The source versions apt knows for a package, newest first.
versions() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru; }

# Fetches and unpacks a Debian source package into $deps/src/<pkg>/<version> (needs a deb-src
# entry, which scripts/install-deps.sh adds): the newest version the archive still serves, since a
# security update can list a version the mirror no longer has. Prints the version and the
# unpacked directory.
fetch() {
  local pkg=$1 version dir at
  for version in $(versions "$pkg"); do
    # No epoch colon in the folder name: autoconf takes a colon in a path for a list separator.
    at=$deps/src/$pkg/${version//:/_}
    dir=$(find "$at" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -1)
    if [[ -z $dir ]]; then
      mkdir -p "$at"
      (cd "$at" && apt-get source -qq "$pkg=$version" >/dev/null 2>../fetch.log) ||
        { echo "deps: $pkg $version not fetched, trying an older version" >&2; continue; }
      dir=$(find "$at" -mindepth 1 -maxdepth 1 -type d | head -1)
    fi
    echo "$version $dir"
    return
  done
  echo "deps: no source package $pkg could be fetched (run scripts/install-deps.sh)" >&2
  [[ ! -f $deps/src/$pkg/fetch.log ]] || cat "$deps/src/$pkg/fetch.log" >&2
  return 1
}

# Runs `build_<pkg> <source dir>` unless the stamp names a version apt still lists (the one built).
need() {
  local pkg=$1 stamp=$deps/$1.done version dir fetched
  if [[ -f $stamp ]] && versions "$pkg" | grep -qxF "$(cat "$stamp")"; then return; fi
  local started=$SECONDS
  fetched=$(fetch "$pkg")
  read -r version dir <<<"$fetched"
  echo "deps: building $pkg $version for Windows"
  # A subshell of its own, so that any failing step stops the build of this library.
  if ! (set -e; "build_${pkg//-/_}" "$dir") >"$deps/$pkg.log" 2>&1; then
    tail -40 "$deps/$pkg.log" >&2
    echo "deps: $pkg failed (log: $deps/$pkg.log)" >&2
    return 1
  fi
  echo "$version" >"$stamp"
  echo "deps: $pkg done in $((SECONDS - started)) s"
}

build_ldns() {
  local b=$deps/build/ldns
  rm -rf "$b" && mkdir -p "$b" && cd "$b"
  "$1/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static --without-ssl \
    --disable-sha2 --disable-dane --disable-gost --disable-ecdsa --disable-ed25519 --disable-ed448 \
    --without-drill --without-examples --without-pyldns --without-p5-dns-ldns
  mkdir -p compat
  make -j"$jobs" lib CFLAGS="-O2 -include winsock2.h -include ws2tcpip.h"
  make install-h install-lib
  # ldns's configure misses Winsock's inet_ntop / inet_pton and builds its own stand-ins, which
  # would clash with ws2_32 when linking: Winsock's are the ones to use.
  "$AR" d "$prefix/lib/libldns.a" inet_ntop.o inet_pton.o
  # Static linking needs the socket library too.
  printf 'prefix=%s\nName: ldns\nDescription: ldns\nVersion: 1.8.3\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lldns -lws2_32 -liphlpapi\n' \
    "$prefix" >"$prefix/lib/pkgconfig/ldns.pc"
}

build_re2() {
  local b=$deps/build/re2
  # Debian's source leaves out the generated tables; they are made as Debian makes them (from
  # the unicode-data package).
  make -C "$1" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
  cmake -S "$1" -B "$b" "${cmake_cross[@]}" -DRE2_BUILD_TESTING=OFF
  cmake --build "$b" -j"$jobs"
  cmake --install "$b"
  printf 'prefix=%s\nName: re2\nDescription: RE2 regular expressions\nVersion: 20220601\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lre2\n' \
    "$prefix" >"$prefix/lib/pkgconfig/re2.pc"
}

build_yaml_cpp() {
  local b=$deps/build/yaml-cpp
  cmake -S "$1" -B "$b" "${cmake_cross[@]}" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  cmake --build "$b" -j"$jobs"
  cmake --install "$b"
}

build_libxcrypt() {
  local b=$deps/build/libxcrypt
  (cd "$1" && [[ -x configure ]] || ./autogen.sh)
  rm -rf "$b" && mkdir -p "$b" && cd "$b"
  "$1/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --enable-hashes=bcrypt_a,bcrypt --enable-obsolete-api=no --disable-failure-tokens --disable-symvers \
    CFLAGS="-O2 -Wno-error"
  make -j"$jobs" libcrypt.la
  make install-libLTLIBRARIES install-nodist_includeHEADERS
  install -m 644 libxcrypt.pc "$prefix/lib/pkgconfig/libxcrypt.pc"
}

# OpenSSL for TLS clients (Asio SSL): only the two static libraries and their headers; no
# command-line tool, engines, loadable modules or legacy provider, and rarely used algorithms and
# protocols left out to keep the build short. OPENSSLDIR (where OpenSSL would look for openssl.cnf
# and default certificates) is OpenSSL's own Windows default, writable by administrators only, and
# no configuration file is read on its own. Fixed paths also keep every compile line the same
# wherever the tree is, so ccache serves other checkouts.
build_openssl() {
  local b=$deps/build/openssl cc=$CC dir="C:/Program Files/Common Files/SSL"
  if command -v ccache >/dev/null 2>&1; then cc="ccache $CC"; fi
  rm -rf "$b" && mkdir -p "$b" && cd "$b"
  CC="$cc" "$1/Configure" mingw64 --prefix=/ --libdir=lib no-shared no-tests no-engine no-dso \
    no-legacy no-module no-autoload-config no-comp no-cms no-cmp no-ts no-srp no-ct no-gost \
    no-idea no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-mdc2 no-rc2 no-rc4 \
    no-rc5 no-md4 no-ssl3 no-ui-console no-srtp
  make -j"$jobs" build_libs OPENSSLDIR="$dir" ENGINESDIR="$dir/engines" MODULESDIR="$dir/modules"
  install -m 644 libssl.a libcrypto.a "$prefix/lib/"
  mkdir -p "$prefix/include/openssl"
  install -m 644 "$1"/include/openssl/*.h include/openssl/*.h "$prefix/include/openssl/"
  local v
  v=$(sed -n 's/^#[[:space:]]*define OPENSSL_FULL_VERSION_STR "\(.*\)"/\1/p' include/openssl/opensslv.h)
  printf 'prefix=%s\nName: libcrypto\nDescription: OpenSSL crypto\nVersion: %s\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lcrypto -lws2_32 -lgdi32 -lcrypt32\n' \
    "$prefix" "$v" >"$prefix/lib/pkgconfig/libcrypto.pc"
  printf 'prefix=%s\nName: libssl\nDescription: OpenSSL TLS\nVersion: %s\nRequires: libcrypto\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lssl\n' \
    "$prefix" "$v" >"$prefix/lib/pkgconfig/libssl.pc"
}

# SQLite for the query log: the source's own build makes the one-file amalgamation (sqlite3.c)
# with the build machine's compiler and tclsh; that file is plain C, compiled here for Windows
# into a static library (Windows threads and files, no loadable extensions).
build_sqlite3() {
  local b=$deps/build/sqlite3 cc=$CC
  if command -v ccache >/dev/null 2>&1; then cc="ccache $CC"; fi
  rm -rf "$b" && mkdir -p "$b" && cd "$b"
  CC=gcc "$1/configure" --disable-shared --disable-tcl --disable-readline
  make sqlite3.c CC=gcc
  $cc -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 -c sqlite3.c -o sqlite3.o
  rm -f "$prefix/lib/libsqlite3.a"
  "$AR" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  install -m 644 sqlite3.h sqlite3ext.h "$prefix/include/"
  local v
  v=$(sed -n 's/^#define SQLITE_VERSION[[:space:]]*"\(.*\)"/\1/p' sqlite3.h)
  printf 'prefix=%s\nName: sqlite3\nDescription: SQLite\nVersion: %s\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lsqlite3\n' \
    "$prefix" "$v" >"$prefix/lib/pkgconfig/sqlite3.pc"
}

for pkg in "${@:2}"; do need "$pkg"; done
[[ $# -gt 1 ]] || for pkg in ldns libxcrypt yaml-cpp re2 openssl sqlite3; do need "$pkg"; done
