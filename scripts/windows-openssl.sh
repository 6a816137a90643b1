#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds a static libcrypto for 32-bit Windows (mingw-w64, i686) from Debian's own OpenSSL
# source package, and prints the folder it is installed in (include/, lib/libcrypto.a).
#
#   scripts/windows-openssl.sh            prints the prefix; builds it first when missing
#
# Debian ships no OpenSSL for mingw. The source package is the one of the installed
# libssl-dev (else the newest of the source index), fetched with apt's own source download
# through a private apt configuration (scripts/debian-source.sh). The build uses the pristine
# upstream tarball: Debian's patch set breaks the 32-bit mingw assembly.
#
# The result is cached outside the checkout, keyed by the package version and the build's
# options: $VTAPA_CACHE_DIR, else $XDG_CACHE_HOME/vtapa, else $HOME/.cache/vtapa. Without
# loadable modules, the legacy provider (the tests' Blowfish reference) is built in.
set -euo pipefail

cross=i686-w64-mingw32-
cache=${VTAPA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vtapa}/openssl-mingw32
options=(mingw no-shared no-module no-tests)
flavour=$(IFS=-; echo "${options[*]}")
fail() {
    echo "windows-openssl: $*" >&2
    exit 1
}
command -v "${cross}gcc-posix" >/dev/null || fail "${cross}gcc-posix is missing (make deps installs it)"

build() {
    ./Configure "${options[@]}" --cross-compile-prefix="$cross" \
        CC=gcc-posix CXX=g++-posix --prefix="$1" --libdir=lib
    make -j "$(nproc)" build_libs
    make install_dev
}
# shellcheck source=scripts/debian-source.sh
. "$(dirname "$0")/debian-source.sh"
debian_source_build openssl libssl-dev "$cache" "$flavour" libcrypto.a build
