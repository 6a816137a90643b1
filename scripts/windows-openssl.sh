#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds a static libcrypto for 32-bit Windows (mingw-w64, i686) from Debian's own OpenSSL
# source package, and prints the folder it is installed in (include/, lib/libcrypto.a).
#
#   scripts/windows-openssl.sh            prints the prefix; builds it first when missing
#
# Debian ships no OpenSSL for mingw. The source package is the one of the installed
# libssl-dev (else apt's candidate), fetched with apt's own source download through a
# private apt configuration: deb-src entries for the Debian archives this machine's apt
# sources already name, read from apt itself, so apt checks the signed index and the
# checksums as it does for every package. The build uses the pristine upstream tarball:
# Debian's patch set breaks the 32-bit mingw assembly.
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

version=$(dpkg-query -W -f='${source:Version}' libssl-dev 2>/dev/null || true)
if [ -n "$version" ] && [ -f "$cache/$version+$flavour/lib/libcrypto.a" ]; then
    echo "$cache/$version+$flavour"
    exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The private apt configuration: one deb-src entry per Debian archive, suite and component
# that apt's own configuration names for binary packages.
mkdir -p "$work/apt/sources" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)' 'Created-By: Packages' |
    awk '$4 == "Debian" { print $1, $2, $3 }' | sort -u |
    while read -r uri suite component; do
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$component"
    done >"$work/apt/sources/debian-src.sources"
[ -s "$work/apt/sources/debian-src.sources" ] ||
    fail "apt's configuration names no Debian archive to fetch the openssl source package from"
apt_private=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources"
             -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
             -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1)
apt-get -qq "${apt_private[@]}" update >"$work/apt.log" 2>&1 ||
    fail "apt could not read the Debian source index: $(tail -3 "$work/apt.log")"
if [ -z "$version" ]; then
    version=$(apt-cache "${apt_private[@]}" showsrc openssl 2>/dev/null |
              awk '/^Version:/ { print $2 }' | sort -V | tail -1)
    [ -n "$version" ] || fail "the Debian source index holds no openssl package"
    if [ -f "$cache/$version+$flavour/lib/libcrypto.a" ]; then
        echo "$cache/$version+$flavour"
        exit 0
    fi
fi
(cd "$work" && apt-get -qq "${apt_private[@]}" source --download-only "openssl=$version") \
    >"$work/source.log" 2>&1 ||
    fail "apt could not download the openssl $version source package: $(tail -3 "$work/source.log")"
tarball=$(ls "$work"/openssl_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1)
[ -n "$tarball" ] || fail "the openssl $version source package holds no upstream tarball"

echo "windows-openssl: building libcrypto $version for i686 mingw-w64 (once)" >&2
mkdir "$work/src"
tar -xf "$tarball" -C "$work/src" --strip-components=1
prefix="$work/prefix"
(
    cd "$work/src"
    ./Configure "${options[@]}" --cross-compile-prefix="$cross" \
        CC=gcc-posix CXX=g++-posix --prefix="$prefix" --libdir=lib
    make -j "$(nproc)" build_libs
    make install_dev
) >"$work/build.log" 2>&1 || fail "the libcrypto build failed: $(tail -5 "$work/build.log")"
rm -rf "${cache:?}/$version+$flavour"
mv "$prefix" "$cache/$version+$flavour"
echo "$cache/$version+$flavour"
