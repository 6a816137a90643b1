# SPDX-License-Identifier: Apache-2.0
# Checks the packaging tests share: an installed tree, its manual pages, its completion and
# the hosts built against it. Source it after setting $work.
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_file PATH MODE: a regular file with that mode.
expect_file() {
    if [ ! -f "$1" ] || [ -L "$1" ]; then
        fail "$1 is not a regular file"
    elif [ "$(stat -c %a "$1")" != "$2" ]; then
        fail "$1 has mode $(stat -c %a "$1"), wanted $2"
    fi
}

# expect_link PATH TARGET: a symbolic link to TARGET.
expect_link() {
    [ -L "$1" ] && [ "$(readlink "$1")" = "$2" ] || fail "$1 is not a link to $2"
}

# check_library LIBRARY_FILE: its SONAME, no run path, and the fourteen exports.
check_library() {
    local dynamic
    dynamic=$(readelf -d "$1")
    grep -q 'Library soname: \[libvtapa\.so\.1\]' <<<"$dynamic" || fail "$1 has no SONAME libvtapa.so.1"
    ! grep -qE 'RPATH|RUNPATH' <<<"$dynamic" || fail "$1 has a run path"
    "$source/tests/check_symbols.sh" "$1" >/dev/null || fail "$1 exports other symbols"
}

# check_manuals TOOL MAN1 MAN3 CODES_HEADER: vtapa(1) describes every command the tool lists,
# libvtapa(3) every export and every code of the header, and man reads both without warnings.
check_manuals() {
    local tool=$1 man1=$2 man3=$3 header=$4 page name warnings
    for page in "$man1" "$man3"; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man warns about $page: $warnings"
    done
    page=$(zcat "$man1")
    while read -r name; do
        grep -qF ".SS \"vtapa $name\"" <<<"$page" || fail "vtapa(1) lacks the command $name"
    done < <("$tool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z0-9-]*\( [a-z0-9-]*\)\?\)  .*/\1/p')
    page=$(zcat "$man3")
    for name in $(sed -n 's/^#define \(VTAPA_[A-Z0-9_]*\) .*/\1/p' "$header") \
                $(sed -n 's/.* VTAPA_CALL \([A-Za-z0-9]*\)(.*/\1/p' "$(dirname "$header")/vtapa.h") \
                GetLastError SetLastError; do
        case $name in VTAPA_CODES_H) continue ;; esac
        grep -q "\\b$name\\b" <<<"$page" || fail "libvtapa(3) does not describe $name"
    done
}

# check_completion SCRIPT: the completion completes commands, second words and options.
check_completion() {
    local line want got
    while IFS='|' read -r line want; do
        got=$(bash -c '. "$1"; read -ra COMP_WORDS <<<"$2"
                       [[ $2 == *" " ]] && COMP_WORDS+=("")
                       COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vtapa; echo "${COMPREPLY[*]}"' \
              _ "$1" "$line")
        [ "$got" = "$want" ] || fail "completing '$line' gave '$got', wanted '$want'"
    done <<'EOF_CASES'
vtapa si|site
vtapa --v|--version
vtapa site se|serve
vtapa auth --j|--json
vtapa site serve --ma|--maintenance
vtapa update --js|--json
vtapa nosuch --x|
EOF_CASES
}

# build_hosts PREFIX: examples/host.c built against the vtapa installed under PREFIX, with
# pkg-config (PKG_CONFIG_LIBDIR names its vtapa.pc) as $work/pkgconfig/host, and with
# find_package(vtapa) as $work/cmake/host.
build_hosts() {
    mkdir -p "$work/pkgconfig" "$work/cmake"
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Werror "$source/examples/host.c" $(pkg-config --cflags --libs vtapa) \
        -o "$work/pkgconfig/host" || fail "examples/host.c does not build with pkg-config"
    { cmake -S "$source/examples/cmake" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$1" &&
      cmake --build "$work/cmake-build"; } >"$work/cmake.log" 2>&1 &&
        cp "$work/cmake-build/host" "$work/cmake/host" ||
        { cat "$work/cmake.log"; fail "the find_package(vtapa) host does not build"; }
    readelf -d "$work/cmake/host" 2>/dev/null | grep -q "Shared library: \[libvtapa.so.1\]" ||
        fail "the CMake host does not link libvtapa.so.1"
}

# finish NAME: says whether all passed and exits with the verdict.
finish() {
    [ $failures -eq 0 ] && echo "$1: all passed"
    exit $((failures > 0))
}
