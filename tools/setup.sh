#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine and fetches the interpreter's source.
#   tools/setup.sh          what building and running the server needs
#   tools/setup.sh --test   also what the tests, benchmarks and fuzz targets need
# Safe to run again: every step checks first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps="$here/deps"
lua_dir="$deps/lua5.1-5.1.5"
lua_sha=2640fc56a795f29d28ef15e13c34a47e223960b0240e8cb0a82d9b0738695333

with_tests=0
case "${1:-}" in
  "") ;;
  --test) with_tests=1 ;;
  *) echo "usage: tools/setup.sh [--test]" >&2; exit 2 ;;
esac

# The server: a compiler, cmake, wolfSSL, what unpacks the interpreter's
# source package, and openssl to make a certificate.
packages="build-essential cmake pkgconf dpkg-dev patch libwolfssl-dev openssl"
# The tests: GoogleTest and the benchmark library; clang builds the fuzz
# targets; lua5.4 is a test oracle; curl and chromium drive the web server's
# tests; nginx is the benchmark's comparison. node and npm come from Debian
# unless the machine has them.
if [ $with_tests = 1 ]; then
  packages="$packages libgtest-dev libgmock-dev libbenchmark-dev clang lua5.4 curl chromium nginx"
  command -v node >/dev/null || packages="$packages nodejs"
  command -v npm >/dev/null || packages="$packages npm"
fi

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

# Source packages need deb-src entries; derive them from the machine's own Debian sources.
has_deb_src() {
  grep -rqs -E '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
add_deb_src() {
  local list=/etc/apt/sources.list.d/zun-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$list.sources" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | as_root tee "$list.list" >/dev/null
  else
    echo "setup: no apt source to derive deb-src from" >&2; exit 1
  fi
}

# The source is extracted again when our patch has changed since.
patch_file="$here/third_party/lua/lua50-compat.patch"
patch_stamp="$deps/patch.sha256"
need_source=0
[ -f "$lua_dir/src/lvm.c" ] || need_source=1
sha256sum < "$patch_file" | cmp -s - "$patch_stamp" 2>/dev/null || need_source=1
if [ -n "$missing" ] || [ $need_source = 1 ]; then
  [ $need_source = 1 ] && ! has_deb_src && add_deb_src
  export DEBIAN_FRONTEND=noninteractive
  [ -n "$missing" ] && echo "setup: installing$missing"
  as_root apt-get update -qq
  # A minimal image lacks apt-utils, which debconf mentions for every package.
  [ -n "$missing" ] && as_root apt-get install -y -qq $missing 2> >(grep -v 'since apt-utils is not installed' >&2) >/dev/null
fi

# apt checks the downloaded files against the signed package lists. The .dsc
# carries its maker's own signature too, which dpkg-source can check only
# with Debian's keyring installed: its complaint about that becomes one
# line, since the upstream tarball has been checked against the checksum we
# know.
extract_source() {
  local log
  if ! log=$(cd "$deps" && dpkg-source -q -x lua5.1_5.1.5-*.dsc "$lua_dir" 2>&1 >/dev/null); then
    printf '%s\n' "$log" >&2
    return 1
  fi
  if printf '%s\n' "$log" | grep -q -e "Can't check signature" -e 'cannot verify inline signature'; then
    echo "setup: the interpreter's source is checked by its sha256 checksum" \
         "(its package signature cannot be checked without Debian's keyring)"
  fi
  printf '%s\n' "$log" | grep -v -e '^gpgv: ' -e 'cannot verify inline signature' -e '^$' >&2 || true
}

if [ $need_source = 1 ]; then
  rm -rf "$deps"; mkdir -p "$deps"
  # Downloading into a folder that apt's own user cannot write is done as
  # root on purpose; saying so keeps apt from warning about it.
  (cd "$deps" && apt-get source -qq --download-only -o APT::Sandbox::User=root lua5.1 >/dev/null)
  orig=$(ls "$deps"/lua5.1_5.1.5.orig.tar.gz)
  echo "$lua_sha  $orig" | sha256sum -c --quiet -
  extract_source
  (cd "$lua_dir" && patch -p1 --forward -s < "$patch_file")
  sha256sum < "$patch_file" > "$patch_stamp"
fi

# The browser test's pinned playwright-core, from the npm registry.
browser="$here/tests/browser"
if [ $with_tests = 1 ] && [ ! -d "$browser/node_modules/playwright-core" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
