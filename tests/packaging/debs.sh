#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages of scripts/build-debs.sh: lintian finds no error, the dependencies are
# right, and installed they work: the demo's client steps run against the installed files,
# with C hosts built against the installed library by pkg-config and by find_package(vtapa);
# purged, they leave nothing behind.
#
# Installing for real (dpkg -i, then dpkg --purge) changes the machine, so it happens only as
# root on a machine that says it is throwaway: VTAPA_THROWAWAY_MACHINE=1, which .ci/run sets.
# Anywhere else the packages are unpacked into a temporary root (dpkg -x) and their maintainer
# scripts run there, against stand-ins of the user tools.
#
# usage: debs.sh DEB_BUILD_FOLDER SOURCE
set -uo pipefail
debs=$1/debs
source=$2
work=$(mktemp -d /tmp/vtapa-debs.XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=lib.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

version=$(sed -n 's/^project(vtapa VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")-1
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libvtapa1 libvtapa-dev vtapa vtapa-site)
site_user=vtapa-site
files=()
for p in "${packages[@]}"; do
    f=$(ls "$debs/${p}_${version}_"*.deb 2>/dev/null | head -n 1)
    [ -n "$f" ] || { fail "no package $p $version in $debs"; finish debs; }
    files+=("$f")
done

# --- lintian and the control fields ------------------------------------------------------------
# lintian keeps its ELF tables in files of $TMPDIR that it does not remove: in $work, they go.
TMPDIR=$work lintian --fail-on error "${files[@]}" >"$work/lintian.log" 2>&1 ||
    fail "lintian finds errors: $(grep '^E:' "$work/lintian.log")"
echo "lintian: $(grep -c '^E:' "$work/lintian.log") errors, $(grep -c '^W:' "$work/lintian.log") warnings"

field() { dpkg-deb -f "$debs/${1}_${version}_"*.deb "$2"; }
# expect_depends PACKAGE DEPENDENCY...: each named in its Depends field.
expect_depends() {
    local p=$1 d depends
    depends=$(field "$p" Depends)
    shift
    for d in "$@"; do
        [[ ", $depends," == *", $d"[\ ,]* ]] || fail "$p does not depend on $d: $depends"
    done
}
expect_depends libvtapa1 libc6 libssl3 libcurl4
expect_depends libvtapa-dev "libvtapa1 (= $version)"
expect_depends vtapa "libvtapa1 (= $version)" libssl3 libcurl4 libsqlite3-0
expect_depends vtapa-site "vtapa (= $version)" adduser
dpkg-deb -e "$debs/libvtapa1_${version}_"*.deb "$work/control-libvtapa1"
grep -qx "libvtapa 1 libvtapa1 (>= $version)" "$work/control-libvtapa1/shlibs" ||
    fail "libvtapa1 has no shlibs entry for libvtapa.so.1"
grep -qx "activate-noawait ldconfig" "$work/control-libvtapa1/triggers" ||
    fail "libvtapa1 does not trigger ldconfig"

# --- installed: for real, or unpacked ----------------------------------------------------------
throwaway=0
[ "${VTAPA_THROWAWAY_MACHINE:-}" = 1 ] && [ "$(id -u)" -eq 0 ] && throwaway=1

# snapshot: every path dpkg or a maintainer script could leave behind, but dpkg's own records
# and logs and the backups the user tools keep of /etc/passwd and its kin.
snapshot() {
    find /etc /usr /opt /srv /var/lib /var/log -xdev \
        \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/log/apt \) -prune -o \
        ! -path '/etc/*-' ! -path /var/log/dpkg.log -print | sort
}
if [ $throwaway -eq 1 ]; then
    for p in "${packages[@]}"; do
        ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed ||
            { fail "$p is installed already: not touching it"; finish debs; }
    done
    snapshot >"$work/before"
    dpkg -i "${files[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
    root=""
    getent passwd "$site_user" >/dev/null || fail "installing vtapa-site made no user $site_user"
    echo "debs: installed with dpkg -i"
else
    root=$work/root
    for f in "${files[@]}"; do dpkg -x "$f" "$root"; done
    export PKG_CONFIG_SYSROOT_DIR=$root
    echo "debs: unpacked with dpkg -x (dpkg -i only with VTAPA_THROWAWAY_MACHINE=1 as root)"
fi
lib=$root/usr/lib/$multiarch
export PKG_CONFIG_LIBDIR=$lib/pkgconfig

check_library "$lib/libvtapa.so.1.0.0"
expect_file "$lib/libvtapa.so.1.0.0" 644
expect_link "$lib/libvtapa.so.1" libvtapa.so.1.0.0
expect_link "$lib/libvtapa.so" libvtapa.so.1
expect_file "$root/usr/bin/vtapa" 755
check_manuals "$root/usr/bin/vtapa" "$root/usr/share/man/man1/vtapa.1.gz" \
    "$root/usr/share/man/man3/libvtapa.3.gz" "$root/usr/include/vtapa/codes.h"
check_completion "$root/usr/share/bash-completion/completions/vtapa"

build_hosts "$root/usr"

LD_LIBRARY_PATH=${root:+$lib} "$source/scripts/demo.sh" --installed "$root/usr/bin/vtapa" \
    "$lib/vtapa" "$work/pkgconfig/host" "$work/cmake/host" >"$work/demo.log" 2>&1 ||
    { cat "$work/demo.log"; fail "the demo with the installed packages"; }
grep -E '^ ?[0-9]+ ' "$work/demo.log"

# --- purged ------------------------------------------------------------------------------------
if [ $throwaway -eq 1 ]; then
    # What a deployment adds: the server list in the library's folder, the server's state.
    cp "$source/tests/packaging/library_folder.c" "$lib/vtapa/sudatcfg.ktd"
    mkdir -p "/var/lib/$site_user" "/var/log/$site_user" &&
        touch "/var/lib/$site_user/registrations.db" "/var/log/$site_user/site.log"
    dpkg --purge vtapa-site vtapa libvtapa-dev libvtapa1 >>"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
    snapshot >"$work/after"
    diff "$work/before" "$work/after" >"$work/left" || fail "left behind: $(cat "$work/left")"
    ! getent passwd "$site_user" >/dev/null || fail "purging vtapa-site left the user $site_user"
    ! getent group "$site_user" >/dev/null || fail "purging vtapa-site left the group $site_user"
else
    # The maintainer scripts in the unpacked root, with stand-ins that keep the users in a file.
    stubs=$work/stubs
    mkdir -p "$stubs"
    users=$work/users
    : >"$users"
    cat >"$stubs/getent" <<EOF
#!/bin/sh
grep -qx "\$2" "$users"
EOF
    cat >"$stubs/adduser" <<EOF
#!/bin/sh
echo "adduser \$*" >>"$work/calls"
for a; do name=\$a; done
echo "\$name" >>"$users"
EOF
    cat >"$stubs/deluser" <<EOF
#!/bin/sh
echo "deluser \$*" >>"$work/calls"
for a; do name=\$a; done
grep -vx "\$name" "$users" >"$users.new"; mv "$users.new" "$users"
EOF
    cp "$stubs/deluser" "$stubs/delgroup"
    chmod +x "$stubs"/*
    for p in libvtapa1 vtapa-site; do dpkg-deb -e "$debs/${p}_${version}_"*.deb "$work/control-$p"; done
    run_script() { DPKG_ROOT=$root PATH=$stubs:$PATH "$work/control-$1/$2" "${@:3}"; }

    run_script vtapa-site postinst configure || fail "vtapa-site postinst configure failed"
    run_script vtapa-site postinst configure "$version" || fail "vtapa-site postinst on upgrade failed"
    [ "$(grep -c '^adduser --system' "$work/calls" 2>/dev/null)" = 1 ] ||
        fail "postinst made the user other than once: $(cat "$work/calls" 2>/dev/null)"
    mkdir -p "$root/var/lib/$site_user" "$root/var/log/$site_user" "$root/var/log/$site_user-web"
    touch "$root/var/lib/$site_user/registrations.db"
    run_script vtapa-site postrm remove || fail "vtapa-site postrm remove failed"
    [ -f "$root/var/lib/$site_user/registrations.db" ] && grep -qx "$site_user" "$users" ||
        fail "removing (not purging) vtapa-site dropped its state or user"
    run_script vtapa-site postrm purge || fail "vtapa-site postrm purge failed"
    [ ! -e "$root/var/lib/$site_user" ] && [ ! -e "$root/var/log/$site_user" ] &&
        [ ! -e "$root/var/log/$site_user-web" ] ||
        fail "purging vtapa-site left its state"
    ! grep -qx "$site_user" "$users" || fail "purging vtapa-site left the user $site_user"
    run_script vtapa-site postrm purge || fail "a second purge of vtapa-site failed"

    cp "$source/tests/packaging/library_folder.c" "$lib/vtapa/sudatcfg.ktd"
    run_script libvtapa1 postrm purge || fail "libvtapa1 postrm purge failed"
    [ ! -e "$lib/vtapa" ] || fail "purging libvtapa1 left $lib/vtapa"
fi

finish debs
