#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# vtapa browser install|uninstall|status: the host manifests in each browser's folders, the
# program they name, the one extension they allow (the id the extension's manifest key
# gives), and the browsers' own ways of starting the host.
set -uo pipefail
tool=$1
work=$(mktemp -d /tmp/vtapa-browser.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config APPDATA=$work/appdata VTAPA_HKCU=$work/hkcu.reg
mkdir -p "$HOME"
# shellcheck source=lib/checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/lib/checks.bash"
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
host_name=com.kestrelmont.vtapa
program=$(readlink -f "$tool")

# The Chromium id of the extension: the first 32 hex digits of the SHA-256 of its key,
# written with the letters a to p.
key=$(sed -n 's/^ *"key": "\([^"]*\)".*/\1/p' "$source_dir/browser/extension/manifest.json")
chromium_id=$(echo "$key" | base64 -d | sha256sum | head -c 32 | tr 0-9a-f a-p)
firefox_id=$(sed -n 's/^ *"id": "\([^"]*\)".*/\1/p' "$source_dir/browser/extension/manifest.json")
[ ${#chromium_id} -eq 32 ] && [ -n "$firefox_id" ] || fail "no ids in the extension's manifest"

chromium=$XDG_CONFIG_HOME/chromium/NativeMessagingHosts/$host_name.json
chrome=$XDG_CONFIG_HOME/google-chrome/NativeMessagingHosts/$host_name.json
firefox=$HOME/.mozilla/native-messaging-hosts/$host_name.json

expect 0 browser status
[[ $out == *"chromium  user    not installed ($chromium)"* ]] || fail "status before install: $out"

expect 0 browser install
# What comes next, and whether this computer is ready (no identity nor directories here).
[[ $out == *"Add the vtapa extension"*"chrome://extensions"*"about:debugging"*"Restart the browser"* ]] ||
    fail "install does not say what comes next: $out"
[[ $out == *"identity      not ready: "*"vtapa generate"* ]] || fail "install does not say there is no identity: $out"
[[ $out == *"directories   not ready: "*"vtapa update"* ]] || fail "install does not say there are no directories: $out"
# The tool of a build folder is named in the manifests, with a warning; a copy elsewhere is not
# warned about.
if [ -f "$(dirname "$program")/CMakeCache.txt" ]; then
    [[ $err == *"warning: this vtapa is the one in the build folder $(dirname "$program")"* ]] ||
        fail "no warning for the build folder's tool: $err"
fi
mkdir -p "$work/bin" && cp "$program" "$work/bin/vtapa"
built=$tool tool=$work/bin/vtapa
expect 0 browser install --browser firefox
[ -z "$err" ] || fail "a tool outside a build folder is warned about: $err"
grep -q "\"path\": \"$work/bin/vtapa\"" "$firefox" || fail "the copy is not named"
tool=$built
expect 0 browser install
for m in "$chromium" "$chrome" "$firefox"; do
    [ -f "$m" ] || { fail "no $m"; continue; }
    [ "$(stat -c %a "$m")" = 644 ] || fail "$m is not 0644"
    grep -q "\"path\": \"$program\"" "$m" || fail "$m does not name $program"
    grep -q '"type": "stdio"' "$m" || fail "$m is not a stdio host"
    grep -q "\"name\": \"$host_name\"" "$m" || fail "$m has another name"
done
grep -q "\"chrome-extension://$chromium_id/\"" "$chromium" ||
    fail "the Chromium manifest does not allow the extension's id $chromium_id"
grep -q "\"allowed_extensions\"" "$chromium" && fail "the Chromium manifest names Firefox ids"
grep -q "\"$firefox_id\"" "$firefox" || fail "the Firefox manifest does not allow $firefox_id"
expect 0 browser status --browser firefox
[[ $out == *"firefox   user    installed ($firefox): $program"* ]] || fail "status: $out"

# One profile folder of its own; Firefox has none of those.
expect 0 browser install --browser chromium --user-data-dir "$work/profile"
[ -f "$work/profile/NativeMessagingHosts/$host_name.json" ] || fail "not in the profile folder"
expect 2 browser install --browser firefox --user-data-dir "$work/profile"
expect 2 browser install --browser opera
expect 2 browser remove

# Only a manifest of this host is removed.
echo '{"name": "org.other.host", "path": "/bin/true"}' >"$chrome"
expect 1 browser uninstall
[ -f "$chrome" ] || fail "another program's manifest was removed"
[ -f "$chromium" ] || [ -f "$firefox" ] && fail "our manifests stayed: $(ls "$XDG_CONFIG_HOME"/*/NativeMessagingHosts "$HOME/.mozilla/native-messaging-hosts")"
expect 0 browser status --browser chrome
[[ $out == *"another program's manifest"* ]] || fail "status of a foreign manifest: $out"

# As the browsers start it: the status request answered, framed; another extension refused.
request='{"id":1,"op":"status"}'
frame() { printf "\\x$(printf %02x ${#1})\\x00\\x00\\x00%s" "$1"; }
reply=$(frame "$request" | "$tool" "chrome-extension://$chromium_id/" 2>/dev/null | tail -c +5)
[[ $reply == '{"id":1,"ok":true,"op":"status"'* ]] || fail "Chromium's way: $reply"
reply=$(frame "$request" | "$tool" "$firefox" "$firefox_id" 2>/dev/null | tail -c +5)
[[ $reply == '{"id":1,"ok":true,"op":"status"'* ]] || fail "Firefox's way: $reply"
frame "$request" | "$tool" "chrome-extension://abcdefghijklmnopabcdefghijklmnop/" >"$work/out" 2>/dev/null
[ $? -eq 1 ] && [ ! -s "$work/out" ] || fail "another extension was served"

finish "tool browser"
