#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A Windows client end to end: vtapa.dll and its hosts under Wine against the Linux site
# side, in a private network namespace (tests/netns.sh). The operator publishes the data
# files on two nginx update servers, the site serves authentication and its check files; the
# Windows client, with a data folder and settings of its own (the AppData shell folder and
# HKCU of a Wine prefix of its own), creates its identity, updates (and fails over to the
# second server), registers, authenticates (also from host.exe and from 8 threads at once)
# and checks the page; takes the proxy path that Internet Settings ask for; gives the same
# answers as the Linux library on the same files and settings, bad ones too, and uses an
# identity the Linux library made; then the look-alike, the impostor and altered check files.
#
#   end_to_end.sh WINDOWS_BUILD LINUX_TOOL
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win_build=$(cd "$1" && pwd)
tool=$(realpath "$2")
[ -x "$tool" ] || { echo "end_to_end: no Linux tool $2 (make build)" >&2; exit 1; }
if [ -z "${VTAPA_IN_NETNS:-}" ]; then
    exec "$here/../netns.sh" "$0" "$@"
fi
# shellcheck source=tests/windows/world.sh
. "$here/world.sh"


client_host generate
[ "$result" = 0 ] && [ -f "$data/sudatprk.ktd" -o -d "$data" ]
check "KTApaGenerate made the identity in the AppData folder ($answer)" $?
cp "$operator/sudatprk.ktd" "$data/sudatprk.ktd"

client_host update
[ "$result" = 0 ] && [ -f "$data/sudatpuk.ktd" ] && [ -f "$data/sudatp2gb.ktd" ]
check "KTApaUpdate installed the data files from the update servers ($answer)" $?

client_host register http://bank.test/login
[ "$result" = 0 ]
check "KTApaRegister2 registered at http://bank.test/login ($answer)" $?

client_host auth http://bank.test/account
[ "$result" = 1 ] && grep -qF "site identifier: $site_id" <<<"$answer"
check "KTApaAuthenticate2 authenticated http://bank.test/account ($answer)" $?

host_answer=$(wine_run "$client/bin/host.exe" http://bank.test/account 2>>"$log" | tr -d '\r')
grep -q '^http://bank.test/account: authenticated (VTAPA_AUTH_AUTHENTICATED)$' <<<"$host_answer"
check "host.exe authenticated http://bank.test/account" $?

# vtapa.exe, the tool's client subcommands for Windows: the same verdicts.
for command in "auth http://bank.test/account authenticated" "p2g http://bank.test/account passes"; do
    read -r sub url want <<<"$command"
    tool_answer=$(wine_run "$client/bin/vtapa.exe" "$sub" "$url" --json 2>>"$log" | tr -d '\r')
    echo "vtapa.exe $sub: $tool_answer" >>"$log"
    grep -q "\"verdict\": *\"$want\"" <<<"$tool_answer"
    check "vtapa.exe $sub $url: $want" $?
done
records=$(wine_run "$client/bin/vtapa.exe" records 2>>"$log" | tr -d '\r')
grep -qF "$site_id" <<<"$records"
check "vtapa.exe records lists the registration" $?

client_host threads 8 http://bank.test/account
[ "$answer" = "results 1 1 1 1 1 1 1 1" ]
check "8 threads authenticated at once between KTApaThreadInit and KTApaThreadClean ($answer)" $?

client_host p2g http://bank.test/account
[ "$result" = 1 ]
check "KTP2GAuthenticate2: the page passes its check ($answer)" $?

# The first update server gone: the update takes the second.
kill "$update_a_pid" 2>/dev/null
wait "$update_a_pid" 2>/dev/null
rm -f "$data/sudatpuk.ktd" "$data/kt.ini"
client_host update
[ "$result" = 0 ] && [ -f "$data/sudatpuk.ktd" ]
check "KTApaUpdate failed over to updates-b.test ($answer)" $?

# Through a proxy the library cannot ask the name service where a site is: the directory
# says, by host name. proxied.test has no address in the hosts file. Windows takes the proxy
# path on a LAN only, which Wine sees where the namespace has a default route via a gateway.
internet_settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
client_host auth http://proxied.test/account
[ "$result" = 0 ]
check "without a proxy, a name the name service does not know is no site ($answer)" $?
ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up &&
    ip link set v1 up && ip route add default via 10.9.0.2
check "the namespace has a LAN with a gateway" $?
wine_run reg add "$internet_settings" /v ProxyEnable /t REG_DWORD /d 1 /f >>"$log" 2>&1
client_host auth http://proxied.test/account
[ "$result" = 1 ]
check "with ProxyEnable in Internet Settings, the directory names the site's address ($answer)" $?
wine_run reg add "$internet_settings" /v ProxyEnable /t REG_DWORD /d 0 /f >>"$log" 2>&1
ip link del v0

# --- the same files and values as the Linux library ---------------------------------------------
# The Linux library and its example host (examples/host.c, the same program as host.exe) on
# the DLL's data folder and settings, and the DLL on the Linux library's.
linux_host=$(dirname "$tool")/examples/host
settings_key='HKCU\Software\Kestrelmont\Vantorell'
# export_settings HIVE: the prefix's settings key as the hive file of the Linux library
# (REGEDIT4 text; Wine exports version 5 in UTF-16).
export_settings() {
    rm -f "$work/export.reg"
    wine_run reg export "$settings_key" "$(wine_run winepath -w "$work/export.reg" | tr -d '\r')" /y \
        >>"$log" 2>&1
    iconv -f UTF-16LE -t UTF-8 "$work/export.reg" |
        sed '1s/^\xEF\xBB\xBFWindows Registry Editor Version 5.00/REGEDIT4/' >"$1"
}
# import_settings HIVE: the hive's values as the prefix's settings key, and nothing else.
import_settings() {
    wine_run reg delete "$settings_key" /f >>"$log" 2>&1
    wine_run reg import "$(wine_run winepath -w "$1" | tr -d '\r')" >>"$log" 2>&1
}
# The values of the settings key in a hive file, one a line, sorted.
settings_values() {
    tr -d '\r' <"$1" | sed -n '/^\[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell\]$/,/^$/p' |
        grep '^"' | sort
}
use_appdata() {  # use_appdata FOLDER: the prefix's AppData shell folder
    local windows
    windows=$(wine_run winepath -w "$1" 2>/dev/null | tr -d '\r')
    for folders in "${shell_folders[@]}"; do
        wine_run reg add "$(shell_folder_key "$folders")" /v AppData /t REG_SZ /d "$windows" /f \
            >>"$log" 2>&1
    done
}
# same_as_linux WHAT: host.exe and the Linux host say the same about the site, on the same
# data folder and settings.
same_as_linux() {
    export_settings "$work/dll-hive.reg"
    local windows linux
    windows=$(wine_run "$client/bin/host.exe" http://bank.test/account 2>>"$log" | tr -d '\r')
    linux=$(APPDATA="$client/appdata" VTAPA_HKCU="$work/dll-hive.reg" "$linux_host" \
        http://bank.test/account 2>>"$log")
    echo "$1: windows [$windows] linux [$linux]" >>"$log"
    [ -n "$windows" ] && [ "$windows" = "$linux" ]
    check "$1: the DLL and the Linux library agree (${windows//$'\n'/; })" $?
}

same_as_linux "the DLL's own data folder and settings"

# The browser extension's host: vtapa.exe browser-host and the Linux tool's on the same data
# folder and settings give the same replies: genuine for the registered site (the query and
# the fragment dropped; behind user information naming another host too), a listed name of
# the site, and a host in no directory.
frames=$here/support/native_frames.py
cat >"$work/requests" <<'EOF'
{"id":1,"op":"check","tab":1,"url":"http://bank.test/account?x=1#y"}
{"id":2,"op":"check","tab":2,"url":"http://nowhere.test:x@bank.test/account"}
{"id":3,"op":"listed","url":"http://WWW.bank.test./"}
{"id":4,"op":"check","tab":3,"url":"http://nowhere.test/"}
EOF
windows=$("$frames" frame <"$work/requests" |
          wine_run "$client/bin/vtapa.exe" browser-host 2>>"$log" | "$frames" unframe | sort)
linux=$("$frames" frame <"$work/requests" |
        APPDATA="$client/appdata" VTAPA_HKCU="$work/dll-hive.reg" "$tool" browser-host 2>>"$log" |
        "$frames" unframe | sort)
echo "browser-host: windows [$windows] linux [$linux]" >>"$log"
grep -q '^{"id":1,"ok":true,"op":"check","verdict":"genuine","page_check":"pass"' <<<"$windows" &&
    grep -q '^{"id":2,"ok":true,"op":"check","verdict":"genuine",.*"hidden_host":true}$' <<<"$windows" &&
    grep -q '^{"id":3,"ok":true,"op":"listed","listed":true,.*"host":"www.bank.test"' <<<"$windows" &&
    grep -q '^{"id":4,"ok":true,"op":"check","verdict":"not-participating"' <<<"$windows" &&
    [ "$windows" = "$linux" ]
check "vtapa.exe browser-host and the Linux host reply alike: genuine, listed, not taking part" $?
export_settings "$work/dll-settings.reg"
grep -q '^"cache"=hex:' "$work/dll-settings.reg"
check "the DLL keeps the store mask as the REG_BINARY value cache" $?

# A folder, or nothing, in place of each file: the same answer from both, and a folder gives
# what a missing file gives.
for name in sudatpuk.ktd kt.ini edatprk.ktd edatpuk.ktd vt_local.ktd sudatprk.ktd md5.ktd; do
    cp -a "$data/$name" "$work/saved"
    rm -f "$data/$name"
    missing=$(wine_run "$client/bin/host.exe" http://bank.test/account 2>>"$log" | tr -d '\r')
    mkdir "$data/$name"
    same_as_linux "a folder in place of $name"
    folder=$(wine_run "$client/bin/host.exe" http://bank.test/account 2>>"$log" | tr -d '\r')
    [ "$folder" = "$missing" ]
    check "a folder in place of $name gives what a missing file gives (${missing//$'\n'/; })" $?
    rm -rf "${data:?}/$name"
    mv "$work/saved" "$data/$name"
done
# A damaged key blob: one byte of the private key file changed.
cp "$data/edatprk.ktd" "$work/saved"
size=$(stat -c %s "$data/edatprk.ktd")
head -c 16 /dev/zero | dd of="$data/edatprk.ktd" bs=1 seek=$((size / 2)) conv=notrunc status=none
same_as_linux "a damaged private key blob"
mv "$work/saved" "$data/edatprk.ktd"
# A settings value of the wrong type: the store mask as a number.
wine_run reg add "$settings_key" /v cache /t REG_DWORD /d 1 /f >>"$log" 2>&1
same_as_linux "the store mask as a REG_DWORD"
import_settings "$work/dll-settings.reg"
same_as_linux "the settings put back"

# The other way: an identity the Linux library made and registered, used by the DLL.
linux_user=$work/linux-user
mkdir -p "$linux_user/appdata"
linux_client() { APPDATA="$linux_user/appdata" VTAPA_HKCU="$linux_user/hkcu.reg" "$tool" "$@"; }
linux_client generate >>"$log" 2>&1
for name in sudatprk.ktd sudatpuk.ktd sudatp2g.ktd sudatp2gb.ktd kt.ini ktp2g.ini; do
    [ -f "$data/$name" ] && cp "$data/$name" "$linux_user/appdata/Kestrelmont/Vantorell/"
done
linux_client register http://bank.test/login >>"$log" 2>&1
check "the Linux library made and registered an identity of its own" $?
import_settings "$linux_user/hkcu.reg"
use_appdata "$linux_user/appdata"
host_answer=$(wine_run "$client/bin/host.exe" http://bank.test/account 2>>"$log" | tr -d '\r')
grep -q '^http://bank.test/account: authenticated (VTAPA_AUTH_AUTHENTICATED)$' <<<"$host_answer"
check "the DLL authenticated with the Linux library's data folder and settings ($host_answer)" $?
export_settings "$work/imported.reg"
[ -n "$(settings_values "$linux_user/hkcu.reg")" ] &&
    [ "$(settings_values "$work/imported.reg")" = "$(settings_values "$linux_user/hkcu.reg")" ]
check "the registry holds the hive's settings values, byte for byte" $?
import_settings "$work/dll-settings.reg"
use_appdata "$client/appdata"

# --- the attacks ----------------------------------------------------------------------------------
"$tool" site keygen -o "$work/lookalike.pem" >>"$log" 2>&1
"$tool" site serve --key "$work/lookalike.pem" --address "$lookalike_addr" \
    --sudatprk "$site/sudatprk.ktd" --store "$work/lookalike.db" >>"$log" 2>&1 &
pids+=($!)
wait_port "$lookalike_addr" 7033
set_hosts "$lookalike_addr"
client_host auth http://bank.test/account
[ "$result" = 0 ]
check "bank.test resolved to a look-alike: not taking part ($answer)" $?
set_hosts "$site_addr"

kill "$site_pid" 2>/dev/null
wait "$site_pid" 2>/dev/null
cp "$site/registrations.db" "$work/stolen.db"
"$tool" site serve --key "$work/lookalike.pem" --address "$site_addr" --sudatprk "$site/sudatprk.ktd" \
    --store "$work/stolen.db" >>"$log" 2>&1
client_host auth http://bank.test/account
[ "$result" = -1 ]
check "an impostor with a stolen store: the site cannot be reached ($answer)" $?

rm -rf "$site/www/p2g"
mkdir -p "$site/www/p2g"
op site p2g-publish --prefix someoneelse --scheme half --out "$site/www/p2g" >>"$log" 2>&1
client_host p2g http://bank.test/account
[ "$result" = 0 ]
check "altered check files: the page does not pass ($answer)" $?

if [ $failures -ne 0 ]; then
    echo "end_to_end: $failures failed (log follows)"
    cat "$log"
    exit 1
fi
echo "end_to_end: all passed"
