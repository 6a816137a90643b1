#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program of the tests under Wine, headless, in the tests' own prefix: no
# display, no Wine messages, no proxy from the Unix environment (Wine would honour it).
#
#   wine.sh PREFIX --start         makes the prefix and keeps a wineserver for 60 s of idle
#   wine.sh PREFIX --stop          ends the wineserver and what runs under it
#   wine.sh PREFIX PROGRAM ARGS    runs PROGRAM, with its exit status
#
# The wineserver and Wine's services start with their output on /dev/null: started by a
# test, they would inherit its pipes, and CTest would wait for them to close.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The wineserver's socket folder (TMPDIR/wine-XXXXXX) beside the prefix, not in /tmp, where
# it would stay behind.
export TMPDIR=$prefix.tmp
mkdir -p "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY \
    no_proxy NO_PROXY ftp_proxy FTP_PROXY
case ${1:-} in
    --start)
        mkdir -p "$prefix"
        wineserver -p60 </dev/null >/dev/null 2>&1
        wine wineboot -i </dev/null >/dev/null 2>&1
        ;;
    --stop)
        wineserver -k </dev/null >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1 || true
        ;;
    *)
        exec wine "$@"
        ;;
esac
