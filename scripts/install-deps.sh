#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests and the demo need, when they are missing,
# and the browser tests' Node packages from their lockfile (tests/browser/package-lock.json).
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev lld pkg-config libssl-dev libcurl4-openssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev zlib1g-dev iproute2 util-linux
          nginx-light nlohmann-json3-dev libasio-dev libpq-dev postgresql systemd
          lintian dpkg-dev fakeroot file binutils gzip adduser chromium firefox-esr)
# promtool (of Debian's prometheus) checks the site's alert rules in the tests.
packages+=(prometheus)
# vtapa.dll: mingw-w64 for i686 with POSIX threads, Wine (32-bit) for its tests, NSIS for
# its installer.
packages+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
           mingw-w64-i686-dev wine wine32:i386 nsis)
# Node for the browser tests: Debian's, unless a node is installed already.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # wine32 is an i386 package.
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' packages, again whenever the lockfile changed.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
installed="$browser_tests/node_modules/.package-lock.json"
if [ ! -f "$installed" ] || [ "$browser_tests/package-lock.json" -nt "$installed" ]; then
    echo "installing the browser tests' packages (npm ci)"
    (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
