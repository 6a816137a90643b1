# SPDX-License-Identifier: Apache-2.0
# The checks the tool's shell tests share. Source it after setting $tool, then call
# use_work_folder (or set $work yourself).
failures=0
pids=()

# use_work_folder NAME: $work, a fresh folder under /tmp made the current one, with the data
# folder ($data) and hive of a user of its own; at exit the processes in $pids stop and it
# goes.
use_work_folder() {
    work=$(mktemp -d "/tmp/vtapa-$1.XXXXXX") || exit 1
    trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
    export VTAPA_HKCU=$work/hkcu.reg APPDATA=$work/appdata
    data=$APPDATA/Kestrelmont/Vantorell/
    cd "$work" || exit 1
}

# wait_port ADDR PORT: until something listens there (5 s at most).
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect STATUS COMMAND...: runs the tool, keeps its output in $out and $err.
expect() {
    local want=$1
    shift
    out=$("$tool" "$@" 2>"$work/err")
    local got=$?
    err=$(cat "$work/err")
    [ "$got" -eq "$want" ] || fail "vtapa $* gave $got, wanted $want (stderr: $err)"
}

# finish NAME: says whether all passed and exits with the verdict.
finish() {
    [ $failures -eq 0 ] && echo "$1: all passed"
    exit $((failures > 0))
}
