#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` into a temporary prefix, as a new user would install from source: the
# files and their modes, the SONAME, pkg-config, the CMake package, the manual pages and the
# completion; then a C host built with pkg-config and one built with find_package(vtapa) run
# the demo's client steps against the installed library, and the installed library finds its
# own folder in <prefix>/<libdir>/vtapa.
#
# usage: install_tree.sh BUILD SOURCE LIBDIR BINDIR INCLUDEDIR MANDIR DATADIR
#        (the GNUInstallDirs folders, relative to the prefix)
set -uo pipefail
build=$1 source=$2 libdir=$3 bindir=$4 includedir=$5 mandir=$6 datadir=$7
work=$(mktemp -d /tmp/vtapa-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=lib.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; finish install_tree; }

# --- the files ---------------------------------------------------------------------------------
lib=$prefix/$libdir
expect_file "$lib/libvtapa.so.1.0.0" 644
expect_link "$lib/libvtapa.so.1" libvtapa.so.1.0.0
expect_link "$lib/libvtapa.so" libvtapa.so.1
[ -d "$lib/vtapa" ] && [ "$(stat -c %a "$lib/vtapa")" = 755 ] || fail "no library folder $lib/vtapa"
expect_file "$prefix/$includedir/vtapa/vtapa.h" 644
expect_file "$prefix/$includedir/vtapa/codes.h" 644
expect_file "$lib/pkgconfig/vtapa.pc" 644
for f in vtapaConfig.cmake vtapaConfigVersion.cmake vtapaTargets.cmake; do
    expect_file "$lib/cmake/vtapa/$f" 644
done
expect_file "$prefix/$bindir/vtapa" 755
expect_file "$prefix/$mandir/man1/vtapa.1.gz" 644
expect_file "$prefix/$mandir/man3/libvtapa.3.gz" 644
expect_file "$prefix/$datadir/bash-completion/completions/vtapa" 644
find "$prefix" -perm -o+w ! -type l | grep . && fail "world-writable files above"
! grep -rl "$build\|$source" "$prefix" --exclude='*.so*' --exclude=vtapa 2>/dev/null | grep . ||
    fail "installed files above name the build or source tree"
check_library "$lib/libvtapa.so.1.0.0"
! readelf -d "$prefix/$bindir/vtapa" | grep -qE 'RPATH|RUNPATH' || fail "the tool has a run path"

# --- pkg-config and the CMake package ------------------------------------------------------------
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
flags=$(pkg-config --cflags --libs vtapa | sed 's/ *$//')
[ "$flags" = "-I$prefix/$includedir -L$lib -lvtapa" ] || fail "pkg-config --cflags --libs vtapa: $flags"
[ "$(pkg-config --modversion vtapa)" = "$(sed -n 's/^project(vtapa VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" ] ||
    fail "pkg-config --modversion vtapa: $(pkg-config --modversion vtapa)"

build_hosts "$prefix"

# --- the library folder ----------------------------------------------------------------------------
# The installed library makes <libdir>/vtapa current when it updates.
cc -std=c99 "$source/tests/packaging/library_folder.c" $(pkg-config --cflags --libs vtapa) \
    -o "$work/library_folder" || fail "library_folder.c does not build"
folder=$(cd "$work" && APPDATA=$work/appdata VTAPA_HKCU=$work/hkcu.reg \
         LD_LIBRARY_PATH=$lib "$work/library_folder")
[ "$folder" = "$(realpath "$lib/vtapa")" ] || fail "the installed library's folder is $folder"

# --- the manuals and the completion ----------------------------------------------------------------
check_manuals "$prefix/$bindir/vtapa" "$prefix/$mandir/man1/vtapa.1.gz" \
    "$prefix/$mandir/man3/libvtapa.3.gz" "$prefix/$includedir/vtapa/codes.h"
check_completion "$prefix/$datadir/bash-completion/completions/vtapa"

# --- the demo's client steps with the installed tool and both hosts --------------------------------
LD_LIBRARY_PATH=$lib "$source/scripts/demo.sh" --installed "$prefix/$bindir/vtapa" "$lib/vtapa" \
    "$work/pkgconfig/host" "$work/cmake/host" >"$work/demo.log" 2>&1 ||
    { cat "$work/demo.log"; fail "the demo with the installed tree"; }
grep -E '^ ?[0-9]+ ' "$work/demo.log"
[ -z "$(ls -A "$lib/vtapa")" ] || fail "the demo left files in $lib/vtapa"

finish install_tree
