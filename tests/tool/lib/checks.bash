# The checks the tool's shell tests share. Source it after setting $tool and $work.
failures=0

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
