#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds a static libcurl for 32-bit Windows (mingw-w64, i686) from Debian's own curl source
# package, and prints the folder it is installed in (include/curl/, lib/libcurl.a). vtapa.exe
# links it for its URL reading (curl_url) alone; vtapa.dll never does.
#
#   scripts/windows-curl.sh            prints the prefix; builds it first when missing
#
# Debian ships no libcurl for mingw. The source package is the one of the installed
# libcurl4-openssl-dev (else the newest of the source index), fetched with apt's own source
# download through a private apt configuration (scripts/debian-source.sh); the build uses the
# pristine upstream tarball. Only the URL API is wanted: no protocol, no TLS, no compression,
# and host names in other scripts through the system's own IDN conversion (IdnToAscii), so
# that punycode works without libidn2.
#
# The result is cached outside the checkout, keyed by the package version and the build's
# options: $VTAPA_CACHE_DIR, else $XDG_CACHE_HOME/vtapa, else $HOME/.cache/vtapa.
set -euo pipefail

cross=i686-w64-mingw32
cache=${VTAPA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vtapa}/curl-mingw32
options=(--disable-shared --enable-static --with-winidn --without-ssl --without-zlib
         --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-nghttp2
         --without-ngtcp2 --without-nghttp3 --without-libssh2 --without-librtmp
         --without-libgsasl --disable-ldap --disable-ldaps --disable-http --disable-ftp
         --disable-file --disable-rtsp --disable-dict --disable-telnet --disable-tftp
         --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher
         --disable-mqtt --disable-proxy --disable-cookies --disable-manual --disable-docs
         --disable-threaded-resolver --disable-ntlm --disable-kerberos-auth --disable-negotiate-auth
         --disable-doh --disable-alt-svc --disable-hsts --disable-netrc --disable-unix-sockets)
flavour=urlapi-winidn
fail() {
    echo "windows-curl: $*" >&2
    exit 1
}
command -v "$cross-gcc-posix" >/dev/null || fail "$cross-gcc-posix is missing (make deps installs it)"

build() {
    ./configure --host="$cross" CC="$cross-gcc-posix" --prefix="$1" "${options[@]}"
    make -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" -C lib
    make -C lib install
    make -C include install
}
# shellcheck source=scripts/debian-source.sh
. "$(dirname "$0")/debian-source.sh"
debian_source_build curl libcurl4-openssl-dev "$cache" "$flavour" libcurl.a build
