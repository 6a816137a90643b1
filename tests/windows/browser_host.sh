#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vtapa.exe as the browser extension's native-messaging host under Wine: requests framed on
# its standard input, which must carry bytes as they are (a length byte 0x1A, "\r\n" inside a
# message, a reply whose length holds 0x0A), the errors of the framing, the URL forms, the
# browsers' own ways of starting it; the same replies as the Linux host gives to the same
# requests; and `vtapa.exe browser install|uninstall`: the browsers' keys under HKCU naming
# the manifests in the data folder, which name vtapa.exe, and nothing left after uninstall.
#
#   browser_host.sh WINE_RUNNER PREFIX VTAPA_EXE [LINUX_TOOL]
set -uo pipefail
runner=$1
prefix=$2
exe=$3
linux_tool=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
frames=$here/support/native_frames.py
work=$(mktemp -d /tmp/vtapa-win-browser.XXXXXX)
trap 'rm -rf "$work"' EXIT
run() { "$runner" "$prefix" "$@"; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
host_name=com.kestrelmont.vtapa
chromium_origin=chrome-extension://nbeobjpkikmmmpaacphffkdombklcajf/
firefox_id=vtapa@kestrelmont.example

# One session: the requests (lines for native_frames.py) in $work/requests, the replies one a
# line in $work/NAME.replies, the exit status in $status. HOST... is the program and its
# arguments.
session() {
    local name=$1
    shift
    "$frames" frame <"$work/requests" | "$@" >"$work/$name.out" 2>"$work/$name.log"
    status=${PIPESTATUS[1]}
    "$frames" unframe <"$work/$name.out" >"$work/$name.replies"
}
replies_of() { cat "$work/$1.replies"; }
# has_reply NAME PATTERN: a reply of the session matches the shell pattern.
has_reply() {
    local line
    while read -r line; do
        # shellcheck disable=SC2053  # the pattern is meant
        [[ $line == $2 ]] && return 0
    done <"$work/$1.replies"
    return 1
}

# --- the framing and the URL forms ---------------------------------------------------------------
# A reply of 266 bytes, whose length field holds 0x0A: an id that pads the unknown-op reply.
unknown_op='{"id":"","ok":false,"error":"unknown-op","message":"op is one of check, listed, register, update, status"}'
long_id=$(printf 'a%.0s' $(seq $((266 - ${#unknown_op}))))
# A message of 26 bytes (0x1A, ^Z to a text-mode reader).
cat >"$work/requests" <<EOF
{"id":1,"op":"listed","url":"http://bank.test/"}
{"id":2,"op":"check","url":"http://bank.test:x@elsewhere.test/"}
{"id":3,\r\n"op":"listed","url":"http://b\xc3\xa4nk.test/a/../b"}
{"id":4,"op":"listed","url":"HTTP://0x7f.1:80/"}
{"id":5,"op":"check","url":"file:///C:/Windows/win.ini"}
{"id":6,"op":"listed"   }
{"op": 
{"id":7,"op":"x","v":"\xc3\x28"}
{"id":"$long_id","op":"x"}
!length 16777216
{"id":9,"op":"listed","url":"http://after.test/"}
EOF
session wine run "$exe" browser-host
[ "$status" = 1 ] || fail "a length above 1 MiB: exit status $status, not 1"
expected=(
    '{"id":1,"ok":true,"op":"listed","listed":false,"site":null,"host":"bank.test","hidden_host":false}'
    '"id":2,"ok":true,"op":"check","verdict":"not-participating",*"host":"elsewhere.test","hidden_host":true}'
    '{"id":3,"ok":true,"op":"listed",*"host":"xn--bnk-qla.test","hidden_host":false}'
    '{"id":4,"ok":true,"op":"listed",*"host":"127.0.0.1",'
    '{"id":5,"ok":false,"error":"refused",'
    '{"id":6,"ok":false,"error":"bad-request",'
    '{"id":null,"ok":false,"error":"bad-json",'
    '{"id":null,"ok":false,"error":"bad-utf8",'
    "{\"id\":\"$long_id\",\"ok\":false,\"error\":\"unknown-op\","
    '{"id":null,"ok":false,"error":"too-large",'
)
for want in "${expected[@]}"; do
    has_reply wine "*$want*" || fail "no reply like $want: $(replies_of wine)"
done
[ "$(wc -l <"$work/wine.replies")" = ${#expected[@]} ] ||
    fail "the replies are not one for each message up to the too-large length: $(replies_of wine)"
long_reply=$(grep -F "$long_id" "$work/wine.replies")
[ ${#long_reply} = 266 ] && ! grep -q $'\r' "$work/wine.out" ||
    fail "the reply of 266 bytes came back altered: ${#long_reply} bytes"

if [ -n "$linux_tool" ]; then
    mkdir -p "$work/linux-appdata"
    session linux env APPDATA="$work/linux-appdata" VTAPA_HKCU="$work/hkcu.reg" "$linux_tool" browser-host
    diff <(sort "$work/linux.replies") <(sort "$work/wine.replies") >"$work/diff" ||
        fail "the Linux host and vtapa.exe reply differently: $(cat "$work/diff")"
fi

# The end of the input inside a message, and between messages.
printf '%s\n' '{"id":1,"op":"listed","url":"http://bank.test/"}' >"$work/requests"
session clean run "$exe" browser-host
[ "$status" = 0 ] && [ "$(wc -l <"$work/clean.replies")" = 1 ] ||
    fail "the input ended between messages: status $status, $(replies_of clean)"
printf '%s\n' '!length 10' '{"id"' >"$work/requests"
"$frames" frame <"$work/requests" | head -c 9 >"$work/short"
run "$exe" browser-host <"$work/short" >"$work/cut.out" 2>/dev/null
status=$?
"$frames" unframe <"$work/cut.out" >"$work/cut.replies"
[ "$status" = 1 ] && grep -q '"error":"truncated"' "$work/cut.replies" ||
    fail "the input ended inside a message: status $status, $(replies_of cut)"

# --- started as the browsers start it ---------------------------------------------------------
printf '%s\n' '{"id":1,"op":"status"}' >"$work/requests"
session chromium run "$exe" "$chromium_origin" --parent-window=65794
grep -q '^{"id":1,"ok":true,"op":"status"' "$work/chromium.replies" ||
    fail "as Chromium starts it on Windows: $(replies_of chromium) $(cat "$work/chromium.log")"
session firefox run "$exe" 'C:\users\x\com.kestrelmont.vtapa.json' "$firefox_id"
grep -q '^{"id":1,"ok":true,"op":"status"' "$work/firefox.replies" ||
    fail "as Firefox starts it: $(replies_of firefox) $(cat "$work/firefox.log")"
session other run "$exe" chrome-extension://abcdefghijklmnopabcdefghijklmnop/ --parent-window=1
[ "$status" = 1 ] && [ ! -s "$work/other.out" ] || fail "another extension was served"

# --- browser install and uninstall -------------------------------------------------------------------
keys=('HKCU\Software\Chromium\NativeMessagingHosts' 'HKCU\Software\Google\Chrome\NativeMessagingHosts'
      'HKCU\Software\Mozilla\NativeMessagingHosts')
# The manifest a key names, as a Unix path; empty when there is no key.
manifest_of() {
    local named
    named=$(run reg query "$1\\$host_name" /ve 2>/dev/null | tr -d '\r' |
            sed -n 's/^ *(Default) *REG_SZ *//p')
    [ -n "$named" ] && run winepath -u "$named" 2>/dev/null | tr -d '\r'
}
program=$(run winepath -w "$exe" 2>/dev/null | tr -d '\r')
for key in "${keys[@]}"; do
    [ -z "$(manifest_of "$key")" ] || fail "$key names a manifest before the install"
done
run "$exe" browser install >"$work/install.out" 2>&1 || fail "install: $(cat "$work/install.out")"
manifests=()
for key in "${keys[@]}"; do
    manifest=$(manifest_of "$key")
    manifests+=("$manifest")
    [ -n "$manifest" ] && [ -f "$manifest" ] || {
        fail "$key names no manifest that is there ($manifest)"
        continue
    }
    grep -qF "\"path\": \"${program//\\/\\\\}\"" "$manifest" || fail "$manifest does not name $program"
    grep -q "\"name\": \"$host_name\"" "$manifest" || fail "$manifest has another name"
    case $key in
        *Mozilla*) allowed=$firefox_id other=allowed_origins ;;
        *) allowed=$chromium_origin other=allowed_extensions ;;
    esac
    grep -qF "\"$allowed\"" "$manifest" && ! grep -q "\"$other\"" "$manifest" ||
        fail "$manifest does not allow $allowed alone"
done
[ "$(printf '%s\n' "${manifests[@]}" | sort -u | wc -l)" = 3 ] ||
    fail "the browsers do not each have a manifest of their own: ${manifests[*]}"
run "$exe" browser status >"$work/status.out" 2>&1
[ "$(grep -c "user    installed (.*): ${program//\\/\\\\}\$" <(tr -d '\r' <"$work/status.out"))" = 3 ] ||
    fail "status after the install: $(cat "$work/status.out")"
run "$exe" browser install --system >/dev/null 2>&1
[ $? = 2 ] || fail "--system is not a usage error on Windows"

run "$exe" browser uninstall >"$work/uninstall.out" 2>&1 || fail "uninstall: $(cat "$work/uninstall.out")"
for i in "${!keys[@]}"; do
    [ -z "$(manifest_of "${keys[$i]}")" ] || fail "${keys[$i]} is left after the uninstall"
    [ ! -e "${manifests[$i]}" ] || fail "${manifests[$i]} is left after the uninstall"
done
[ ! -e "$(dirname "$(dirname "${manifests[0]}")")" ] || fail "the manifests' folder is left"

if [ $failures -ne 0 ]; then
    echo "browser_host: $failures failed"
    exit 1
fi
echo "browser_host: the framing, the URL forms, the browsers' launches, install and uninstall"
