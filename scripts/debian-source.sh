# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that build a library for 32-bit Windows from Debian's own source
# package (scripts/windows-openssl.sh, scripts/windows-curl.sh). The source package is fetched
# with apt's own source download through a private apt configuration: deb-src entries for the
# Debian archives this machine's apt sources already name, read from apt itself, so apt
# checks the signed index and the checksums as it does for every package. No host name is
# written anywhere.
#
#   debian_source_index WORK PACKAGE      the private configuration in WORK/apt, its index read
#   debian_source_newest PACKAGE          the newest version of PACKAGE the index holds
#   debian_source_tarball PACKAGE VERSION downloads the package into WORK and prints the path
#                                         of its pristine upstream tarball
#   debian_source_build PACKAGE DEV CACHE FLAVOUR LIBRARY BUILD
#       prints CACHE/VERSION+FLAVOUR, the prefix that holds lib/LIBRARY, built there first when
#       missing: VERSION is the source version of the installed DEV package, else the newest
#       of the index; the caller's function BUILD PREFIX runs in the unpacked upstream
#       tarball, its output kept in the build log
#
# The caller defines fail (prints its message and exits).

debian_source_work=
debian_source_apt=()

debian_source_index() {
    debian_source_work=$1
    local package=$2 work=$1
    # One deb-src entry per Debian archive, suite and component that apt's own
    # configuration names for binary packages.
    mkdir -p "$work/apt/sources" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)' 'Created-By: Packages' |
        awk '$4 == "Debian" { print $1, $2, $3 }' | sort -u |
        while read -r uri suite component; do
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$component"
        done >"$work/apt/sources/debian-src.sources"
    [ -s "$work/apt/sources/debian-src.sources" ] ||
        fail "apt's configuration names no Debian archive to fetch the $package source package from"
    debian_source_apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources"
                       -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
                       -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1)
    # apt's update may end well with no index fetched (its failures to fetch are warnings).
    apt-get -qq "${debian_source_apt[@]}" update >"$work/apt.log" 2>&1 &&
        compgen -G "$work/apt/lists/*_Sources*" >/dev/null ||
        fail "apt could not read the Debian source index: $(tail -3 "$work/apt.log")"
}

debian_source_newest() {
    local version
    version=$(apt-cache "${debian_source_apt[@]}" showsrc "$1" 2>/dev/null |
              awk '/^Version:/ { print $2 }' | sort -V | tail -1)
    [ -n "$version" ] || fail "the Debian source index holds no $1 package"
    echo "$version"
}

debian_source_tarball() {
    local package=$1 version=$2 work=$debian_source_work tarball
    (cd "$work" && apt-get -qq "${debian_source_apt[@]}" source --download-only "$package=$version") \
        >"$work/source.log" 2>&1 ||
        fail "apt could not download the $package $version source package: $(tail -3 "$work/source.log")"
    tarball=$(ls "$work/${package}_"*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1)
    [ -n "$tarball" ] || fail "the $package $version source package holds no upstream tarball"
    echo "$tarball"
}

debian_source_build() {
    local package=$1 dev=$2 cache=$3 flavour=$4 library=$5 build=$6 version work tarball
    version=$(dpkg-query -W -f='${source:Version}' "$dev" 2>/dev/null || true)
    if [ -n "$version" ] && [ -f "$cache/$version+$flavour/lib/$library" ]; then
        echo "$cache/$version+$flavour"
        return 0
    fi
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/.fetch.XXXXXX")
    # shellcheck disable=SC2064 # the folder is known now
    trap "rm -rf '$work'" EXIT
    debian_source_index "$work" "$package"
    if [ -z "$version" ]; then
        version=$(debian_source_newest "$package")
        if [ -f "$cache/$version+$flavour/lib/$library" ]; then
            echo "$cache/$version+$flavour"
            return 0
        fi
    fi
    tarball=$(debian_source_tarball "$package" "$version")
    echo "$(basename "$0" .sh): building ${library%.a} $version for i686 mingw-w64 (once)" >&2
    mkdir "$work/src"
    tar -xf "$tarball" -C "$work/src" --strip-components=1
    (cd "$work/src" && "$build" "$work/prefix") >"$work/build.log" 2>&1 ||
        fail "the ${library%.a} build failed: $(tail -5 "$work/build.log")"
    rm -rf "${cache:?}/$version+$flavour"
    mv "$work/prefix" "$cache/$version+$flavour"
    echo "$cache/$version+$flavour"
}
