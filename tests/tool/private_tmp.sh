#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/private-tmp.sh, which gives the test command's stages a /tmp of their own: the new
# /tmp is empty but for the folders kept in sight (a checkout under /tmp, as a clone there
# has), and nothing written in it reaches the real /tmp.
set -uo pipefail
tool=$1
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skipped: needs root and mount namespaces"
    exit 0
fi
use_work_folder private-tmp
mkdir -p checkout/build
echo kept >checkout/build/file
echo other >elsewhere

inside=$("$source_dir/scripts/private-tmp.sh" "$work/checkout" -- bash -c '
    cat "$1/build/file"
    find /tmp -mindepth 1 -maxdepth 1 -printf "%f\n"
    find "$(dirname "$1")" -mindepth 1 -maxdepth 1 -printf "%f\n"
    echo written >/tmp/left-behind' bash "$work/checkout" 2>&1)
expected="kept
$(basename "$work")
checkout"
[ "$inside" = "$expected" ] || fail "inside the private /tmp: $inside"
[ ! -e /tmp/left-behind ] || fail "a file written in the private /tmp reached the real one"
[ "$(cat checkout/build/file)" = kept ] || fail "the kept folder changed"
"$source_dir/scripts/private-tmp.sh" 2>/dev/null
[ $? -eq 2 ] || fail "no command is not a usage error"
finish private_tmp
