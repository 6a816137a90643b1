#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole system on one machine: an operator publishes the data files of one
# participating site on two update servers, the site runs its authentication server and
# publishes its check files, and a client installs the directories, registers,
# authenticates and checks pages; then the attacks that the system is there to stop.
#
# Everything runs inside a private network namespace of its own: the site and the update
# servers listen on loopback addresses, and the host names under .test resolve through the
# namespace's own hosts file. Only the tool's public subcommands are used.
#
# usage: scripts/demo.sh [BUILD_FOLDER]
#        scripts/demo.sh --installed TOOL LIBRARY_FOLDER [HOST...]
# exit status 0 when every step went as expected.
#
# The first form runs the tool of a build folder, which the client installs by copying it and
# the library into one folder. The second runs an installed tool, and the client's installer
# puts the update server list into the installed library's folder, LIBRARY_FOLDER
# (<libdir>/vtapa); each HOST is a C host (examples/host.c) built against the installed
# library, which authenticates too. A build folder's own example host does so in the first.
set -uo pipefail

if [ "${1:-}" = --installed ]; then
    [ $# -ge 3 ] || { echo "usage: $0 --installed TOOL LIBRARY_FOLDER [HOST...]" >&2; exit 2; }
    installed=1
    tool=$(realpath "$2")
    library_folder=$(realpath "$3")
    shift 3
    host_programs=()
    for h in "$@"; do host_programs+=("$(realpath "$h")"); done
    [ -x "$tool" ] && [ -d "$library_folder" ] ||
        { echo "demo: no tool $tool or no library folder $library_folder" >&2; exit 1; }
    set -- --installed "$tool" "$library_folder" "${host_programs[@]}"
else
    installed=0
    build=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "demo: no build folder ${1:-build}" >&2; exit 1; }
    [ -x "$build/vtapa" ] && [ -f "$build/libvtapa.so" ] ||
        { echo "demo: $build has no vtapa and libvtapa.so: run make demo" >&2; exit 1; }
    tool=$build/vtapa
    host_programs=()
    [ -x "$build/examples/host" ] && host_programs+=("$build/examples/host")
    set -- "$build"
fi

if [ -z "${VTAPA_DEMO_NETNS:-}" ]; then
    export VTAPA_DEMO_NETNS=1
    if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net --mount); else ns=(unshare --map-root-user --net --mount); fi
    if ! "${ns[@]}" true 2>/dev/null; then
        echo "demo: cannot make a private network namespace (${ns[*]} failed)." >&2
        echo "demo: run it as root, or allow unprivileged user namespaces" \
             "(sysctl kernel.unprivileged_userns_clone=1)." >&2
        exit 1
    fi
    exec "${ns[@]}" -- "$0" "$@"
fi

# --- the namespace -------------------------------------------------------------------------
ip link set lo up
work=$(mktemp -d /tmp/vtapa-demo.XXXXXX)
pids=()
placed=()  # files put into an installed library folder, removed at the end
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
    [ ${#placed[@]} -eq 0 ] || rm -f "${placed[@]}"
}
trap cleanup EXIT

site_addr=127.0.0.10       # bank.test, the participating site
lookalike_addr=127.0.0.66  # where a poisoned resolver sends bank.test
update_a=127.0.0.2         # updates-a.test, primary update server
update_b=127.0.0.3         # updates-b.test, secondary update server
attacker_addr=127.0.0.77   # where a poisoned resolver sends the update servers' names
hosts="$work/hosts"
set_hosts() {  # set_hosts BANK_ADDRESS [UPDATE_ADDRESS]: where the names resolve
    printf '127.0.0.1 localhost\n%s bank.test www.bank.test\n%s updates-a.test\n%s updates-b.test\n' \
        "$1" "${2:-$update_a}" "${2:-$update_b}" >"$hosts"
}
set_hosts "$site_addr"
chmod 644 "$hosts"
mount --bind "$hosts" /etc/hosts

# --- output --------------------------------------------------------------------------------
steps=0
failed=()
step() {  # step WHO WHAT VERDICT EXPECTED(0/1)
    steps=$((steps + 1))
    local mark="as expected"
    if [ "$4" != 0 ]; then mark="NOT AS EXPECTED"; failed+=("$steps"); fi
    printf '%2d  %-9s %-58s -> %s (%s)\n' "$steps" "$1" "$2" "$3" "$mark"
}
log="$work/log"
: >"$log"

# --- the people and their folders ------------------------------------------------------------
operator="$work/operator"
site="$work/site"
client="$work/client"
mkdir -p "$operator/publish/serverlist" "$operator/offline" "$site/www/p2g" "$client/bin" \
    "$client/appdata"
# The client's installation: from a build folder, the tool and the library copied into one
# folder, which is then the library's own folder (it holds the update server list); or the
# installed tool, whose library folder is the installed library's.
if [ $installed -eq 1 ]; then
    client_tool=$tool
else
    cp "$build/vtapa" "$build/libvtapa.so" "$client/bin/"
    client_tool=$client/bin/vtapa
    library_folder=$client/bin
fi
vtapa_operator() { VTAPA_HKCU="$operator/hkcu.reg" APPDATA="$operator/appdata" "$tool" "$@"; }
vtapa_client() { VTAPA_HKCU="$client/hkcu.reg" APPDATA="$client/appdata" "$client_tool" "$@"; }

site_id="{5D3C1A2B-7E4F-4A6B-9C8D-0E1F2A3B4C5D}"

wait_port() {  # wait_port ADDR PORT: until something listens there (10 s at most)
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# A static web server for ROOT on ADDR:80: nginx when installed, else the tool's own.
web_server() {  # web_server NAME ADDR ROOT
    local dir="$work/web-$1"
    mkdir -p "$dir/tmp"
    if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then
        cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    types { text/html html htm; text/plain txt; }
    default_type application/octet-stream;
    server { listen $2:80; server_name _; root $3; }
}
EOF
        "$(command -v nginx || echo /usr/sbin/nginx)" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
            >>"$log" 2>&1 &
    else
        "$tool" site web --root "$3" --address "$2" >>"$log" 2>&1 &
    fi
    pids+=($!)
    wait_port "$2" 80
}
web_kind=$(command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] && echo nginx || echo "vtapa site web")

# --- 1. the operator --------------------------------------------------------------------------
site_key_text=$(vtapa_operator site keygen -o "$site/site.pem" 2>>"$log")
ok=$?
[ $ok -eq 0 ] && [ -n "$site_key_text" ]
step operator "made the site key of bank.test (vtapa site keygen)" "key text of ${#site_key_text} characters" $?

vtapa_operator pack sudatprk -o "$operator/sudatprk.ktd" >>"$log" 2>&1 &&
    cp "$operator/sudatprk.ktd" "$site/sudatprk.ktd"
cat >"$operator/directory.txt" <<EOF
# SITE-ID KEY SITE-INFO RANGES ADDRESS MASK NAMES HOST...
$site_id $site_key_text Bank_of_Example 1 $site_addr 255.255.255.255 2 bank.test www.bank.test
EOF
cat >"$operator/p2g-list.txt" <<EOF
$site_id - Bank_of_Example 1 $site_addr 255.255.255.255 1 http://bank.test/
EOF
cat >"$operator/check-table.txt" <<EOF
$site_id bankofexample http://bank.test/p2g/ 1 1
EOF
pub="$operator/publish/serverlist"
{
    vtapa_operator pack directory --encrypted "$operator/directory.txt" -o "$pub/sudatpuk.v02" &&
    vtapa_operator pack p2g-list --encrypted "$operator/p2g-list.txt" -o "$pub/sudatp2g.ktd" &&
    vtapa_operator pack check-table "$operator/check-table.txt" -o "$pub/sudatp2gb.ktd" &&
    printf 'version_1021001\r\n' >"$pub/sudatlst.ktd" &&
    printf 'version_1\r\n' >"$pub/ktco.ver" &&
    printf 'version_1\r\n' >"$pub/sudatp2g.ver" &&
    printf 'client options\n' >"$pub/ktco.ktd" &&
    vtapa_operator pack server-config updates-a.test updates-b.test -o "$operator/sudatcfg.ktd"
} >>"$log" 2>&1
step operator "packed the directory, P2G list, check table, server list" "$(ls "$pub" | wc -l) files to publish" $?

# The update signing key lives off the publishing machine; its public half goes into the
# clients' trust file, and the set is signed where the key is (here: another folder).
update_key_line=$(vtapa_operator site update-keygen -o "$operator/offline/update.pem" 2>>"$log") &&
    printf '# update signing keys of the operator\n%s\n' "$update_key_line" >"$operator/sudattrust.ktd" &&
    vtapa_operator pack sign --key "$operator/offline/update.pem" "$pub" >>"$log" 2>&1
step operator "signed the set to publish (vtapa pack sign)" "manifest of $(grep -c '^file ' "$pub/sudatman.ktd" 2>/dev/null) files" $?

web_server update-a "$update_a" "$operator/publish" && web_server update-b "$update_b" "$operator/publish"
step operator "published them on updates-a.test and updates-b.test" "two web servers ($web_kind)" $?

# --- 2. the site -----------------------------------------------------------------------------
"$tool" site serve --key "$site/site.pem" --address "$site_addr" \
    --sudatprk "$site/sudatprk.ktd" --store "$site/registrations.db" >>"$log" 2>&1 &
pids+=($!)
site_pid=$!
wait_port "$site_addr" 7033 && wait_port "$site_addr" 7034
step site "started its authentication server (vtapa site serve)" "listening on $site_addr:7033/7034" $?

vtapa_operator site p2g-publish --prefix bankofexample --scheme half --out "$site/www/p2g" >>"$log" 2>&1 &&
    web_server site "$site_addr" "$site/www"
step site "published its check files (vtapa site p2g-publish)" "$(find "$site/www/p2g" -type f | wc -l) files on http://bank.test/p2g/" $?

# --- 3. the client ---------------------------------------------------------------------------
# What the client's installer puts in place: the update server list and the trust file beside
# the library, the file the reply key is derived from in the data folder.
for f in sudatcfg.ktd sudattrust.ktd; do
    [ -e "$library_folder/$f" ] || placed+=("$library_folder/$f")
    cp "$operator/$f" "$library_folder/$f"
done
vtapa_client generate >>"$log" 2>&1
step client "created its identity (vtapa generate)" "key pair and site list" $?
cp "$operator/sudatprk.ktd" "$client/appdata/Kestrelmont/Vantorell/sudatprk.ktd"

vtapa_client update >>"$log" 2>&1
updated=$?
[ $updated -eq 0 ] && [ -f "$client/appdata/Kestrelmont/Vantorell/sudatpuk.ktd" ] &&
    [ -f "$client/appdata/Kestrelmont/Vantorell/sudatp2gb.ktd" ] && vtapa_client status >>"$log" 2>&1
step client "installed the directories (vtapa update)" "$([ $updated -eq 0 ] && echo "4 data files installed, signed set verified" || echo "update failed")" $?

answer=""
ask() {  # ask CMD...: runs a client command with --json; its answer is kept in $answer
    answer=$("$@" --json 2>>"$log")
    echo "$answer" >>"$log"
}
field() {  # field NAME: a text field of the last answer
    echo "$answer" | sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p"
}
ask vtapa_client register http://bank.test/login
v=$(field verdict)
step client "registered at http://bank.test/login (vtapa register)" "${v:-no answer}" $([ "$v" = registered ]; echo $?)

ask vtapa_client auth http://bank.test/account
v=$(field verdict)
step client "authenticated http://bank.test/account (vtapa auth)" "${v:-no answer}" $([ "$v" = authenticated ]; echo $?)

ask vtapa_client p2g http://bank.test/account
v=$(field verdict)
step client "checked the page http://bank.test/account (vtapa p2g)" "${v:-no answer}" $([ "$v" = passes ]; echo $?)

# A host program of the client's own, calling the library directly (examples/host.c).
for host in "${host_programs[@]}"; do
    answer=$(VTAPA_HKCU="$client/hkcu.reg" APPDATA="$client/appdata" "$host" http://bank.test/account 2>>"$log")
    echo "$answer" >>"$log"
    v=$(echo "$answer" | sed -n 's/^http:[^ ]*: //p')
    step client "its C host authenticated the page ($(basename "$(dirname "$host")")/$(basename "$host"))" \
        "${v:-no answer}" $([ "$v" = "authenticated (VTAPA_AUTH_AUTHENTICATED)" ]; echo $?)
done

# The same client on Windows, when the build folder has a Windows build beside it (make
# windows) and Wine is installed: vtapa.dll and host.exe in a folder of their own, under Wine,
# on the client's own data folder and settings (the hive imported into a Wine prefix's HKCU,
# its AppData folder pointed at the client's), which are the same files on both systems.
windows_build=${build:-}-win
if [ $installed -eq 0 ] && [ -f "$windows_build/vtapa.dll" ] && [ -f "$windows_build/examples/host.exe" ] &&
    command -v wine >/dev/null 2>&1; then
    wine_run() { "$(dirname "$0")/../tests/windows/wine.sh" "$work/wine" "$@"; }
    mkdir -p "$client/windows"
    cp "$windows_build/vtapa.dll" "$windows_build/examples/host.exe" "$operator/sudatcfg.ktd" \
        "$client/windows/"
    wine_run --start
    cleanup_windows() { wine_run --stop; }
    trap 'cleanup_windows; cleanup' EXIT
    appdata_windows=$(wine_run winepath -w "$client/appdata" 2>/dev/null | tr -d '\r')
    for folders in "User Shell Folders" "Shell Folders"; do
        wine_run reg add "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\$folders" \
            /v AppData /t REG_SZ /d "$appdata_windows" /f >>"$log" 2>&1
    done
    wine_run reg import "$(wine_run winepath -w "$client/hkcu.reg" | tr -d '\r')" >>"$log" 2>&1
    answer=$(wine_run "$client/windows/host.exe" http://bank.test/account 2>>"$log" | tr -d '\r')
    echo "$answer" >>"$log"
    v=$(echo "$answer" | sed -n 's/^http:[^ ]*: //p')
    step client "its Windows host authenticated it (vtapa.dll, Wine)" \
        "${v:-no answer}" $([ "$v" = "authenticated (VTAPA_AUTH_AUTHENTICATED)" ]; echo $?)
fi

# --- 4. the browser ----------------------------------------------------------------------------
# The extension asks `vtapa browser-host` about every page a tab opens. Here the same requests
# go to it framed as the browser frames them: a 4-byte length in the machine's own byte order
# (little-endian on the machines this runs on), then the JSON text.
frame() {
    local n=${#1}
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $((n >> 8 & 255)) \
        $((n >> 16 & 255)) $((n >> 24 & 255)))"
    printf '%s' "$1"
}
browser_opens() {  # browser_opens URL: the helper's answer for the page is kept in $answer
    answer=$(frame "{\"id\":1,\"op\":\"check\",\"url\":\"$1\"}" |
        vtapa_client browser-host 2>>"$log" | tail -c +5)
    echo "$answer" >>"$log"
}
said() {  # what the last answer says: the verdict, its reason, the page check of a listed site
    local reason page
    reason=$(echo "$answer" | sed -n 's/.*"reason":{[^}]*"name":"\([^"]*\)".*/ (\1)/p')
    page=$(field page_check)
    echo "$(field verdict)$reason$([ "$page" = not-listed ] || echo ", page check $page")"
}

vtapa_client browser install --browser chromium --user-data-dir "$client/chromium" >>"$log" 2>&1
vtapa_client browser status --browser chromium --user-data-dir "$client/chromium" 2>>"$log" |
    grep -q "installed ($client/chromium/NativeMessagingHosts/com.kestrelmont.vtapa.json): $(readlink -f "$client_tool")"
step client "installed the browser helper (vtapa browser install)" "Chromium profile's host manifest" $?

browser_opens http://bank.test/account
v=$(said)
step browser "opened http://bank.test/account (vtapa browser-host)" "${v:-no answer}" $([ "$v" = "genuine, page check pass" ]; echo $?)

browser_opens http://news.test/
v=$(said)
step browser "opened http://news.test/, a site in no directory" "${v:-no answer}" $([ "$v" = not-participating ]; echo $?)

# --- 5. what the system is for ------------------------------------------------------------------
# A look-alike of the site: the same name, resolved elsewhere, as a poisoned resolver would.
"$tool" site keygen -o "$work/lookalike.pem" >>"$log" 2>&1
"$tool" site serve --key "$work/lookalike.pem" --address "$lookalike_addr" \
    --sudatprk "$site/sudatprk.ktd" --store "$work/lookalike.db" >>"$log" 2>&1 &
pids+=($!)
wait_port "$lookalike_addr" 7033
set_hosts "$lookalike_addr"
ask vtapa_client auth http://bank.test/account
v=$(field verdict)
step attack "bank.test resolved to a look-alike at $lookalike_addr" "${v:-no answer}" $([ "$v" = "not taking part" ]; echo $?)
# The browser knows the name is the site's: it warns.
browser_opens http://bank.test/account
v=$(said)
step browser "opened http://bank.test/account on the look-alike" "${v:-no answer}" $([ "$v" = "unverified (ADDRESS_OUTSIDE_SITE)" ]; echo $?)
# Whoever answers for the update servers' names hands out a directory without the bank, so
# that the client would fall silent at the look-alike; it is signed, with the attacker's own
# key. The client refuses it, keeps its verified directories and still warns.
attack_pub="$work/attacker/serverlist"
mkdir -p "$attack_pub"
cat >"$work/attacker-directory.txt" <<EOF
{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9} $site_key_text Someone_Else 1 127.0.0.99 255.255.255.255 1 else.test
EOF
{
    cp "$pub"/* "$attack_pub"/ &&
    vtapa_operator pack directory --encrypted "$work/attacker-directory.txt" -o "$attack_pub/sudatpuk.v02" &&
    printf 'version_1021002\r\n' >"$attack_pub/sudatlst.ktd" &&
    "$tool" site update-keygen -o "$work/attacker-update.pem" &&
    "$tool" pack sign --key "$work/attacker-update.pem" "$attack_pub"
} >>"$log" 2>&1
web_server attacker "$attacker_addr" "$work/attacker"
set_hosts "$lookalike_addr" "$attacker_addr"
directory_before=$(sha256sum <"$client/appdata/Kestrelmont/Vantorell/sudatpuk.ktd")
vtapa_client update >>"$log" 2>&1
updated=$?
kept=$([ "$(sha256sum <"$client/appdata/Kestrelmont/Vantorell/sudatpuk.ktd")" = "$directory_before" ] && echo kept)
step attack "the update servers answered by $attacker_addr: no bank" \
    "$([ $updated -ne 0 ] && echo "refused" || echo "installed"), directories ${kept:-replaced}" \
    $([ $updated -ne 0 ] && [ -n "$kept" ]; echo $?)
browser_opens http://bank.test/account
v=$(said)
step browser "opened http://bank.test/account on the look-alike again" "${v:-no answer}" $([ "$v" = "unverified (ADDRESS_OUTSIDE_SITE)" ]; echo $?)
set_hosts "$site_addr"
# A link that shows the bank's name as user information before the look-alike's address: the
# browser goes to the look-alike, so the bank's own proof must not count for it.
hidden="http://bank.test:login@$lookalike_addr/account"
ask vtapa_client auth "$hidden"
v=$(field verdict)
step attack "a link hid $lookalike_addr behind the name bank.test" "${v:-no answer}" $([ "$v" = "not taking part" ]; echo $?)
browser_opens "$hidden"
v="$(said)$(echo "$answer" | grep -q '"hidden_host":true' && echo ", real host hidden")"
step browser "opened that link, http://bank.test:login@$lookalike_addr/" "${v:-no answer}" $([ "$v" = "not-participating, real host hidden" ]; echo $?)

# An impostor at the site's own address (a hijacked route or a rogue machine on the site's
# network), with a key and a store of its own: it answers, but cannot give back the secret
# this client gave the site. All it can say is that it knows no such client ("enabled"),
# which proves nothing: the browser warns, and keeps warning until this client registers at
# the site again, although the library forgets the record on that word.
kill "$site_pid" 2>/dev/null
wait "$site_pid" 2>/dev/null
"$tool" site serve --key "$work/lookalike.pem" --address "$site_addr" \
    --sudatprk "$site/sudatprk.ktd" --store "$work/impostor.db" >>"$log" 2>&1 &
impostor_pid=$!
pids+=($impostor_pid)
wait_port "$site_addr" 7033
browser_opens http://bank.test/account
v=$(said)
step attack "an impostor at $site_addr: own key and store, no secret" "browser: ${v:-no answer}" \
    $([ "$v" = "unverified (RECORD_DROPPED), page check pass" ]; echo $?)
ask vtapa_client auth http://bank.test/account
v=$(field verdict)
browser_opens http://bank.test/account
b=$(said)
step client "authenticated http://bank.test/account there (vtapa auth)" \
    "${v:-no answer}; browser still ${b%%, page check*}" \
    $([ "$v" = "not registered" ] && [ "$b" = "unverified (RECORD_DROPPED), page check pass" ]
        echo $?)
# Nor can it serve a stolen copy of the site's store: the store is bound to the site key it
# was made with.
kill "$impostor_pid" 2>/dev/null
wait "$impostor_pid" 2>/dev/null
cp "$site/registrations.db" "$work/stolen.db"
"$tool" site serve --key "$work/lookalike.pem" --address "$site_addr" \
    --sudatprk "$site/sudatprk.ktd" --store "$work/stolen.db" >"$work/impostor.err" 2>&1
impostor=$?
cat "$work/impostor.err" >>"$log"
step attack "the impostor given a stolen copy of the site's store" \
    "$([ $impostor -eq 1 ] && echo "refused: bound to the site key" || echo "served it")" \
    $([ $impostor -eq 1 ] && grep -q "belongs to another site key" "$work/impostor.err"; echo $?)
# The site's own server back: the client registers again, and the site proves itself.
"$tool" site serve --key "$site/site.pem" --address "$site_addr" \
    --sudatprk "$site/sudatprk.ktd" --store "$site/registrations.db" >>"$log" 2>&1 &
pids+=($!)
wait_port "$site_addr" 7033
ask vtapa_client register http://bank.test/login
r=$(field verdict)
ask vtapa_client auth http://bank.test/account
v=$(field verdict)
step client "registered again at the site's own server, authenticated" "${r:-no answer}, ${v:-no answer}" \
    $([ "$r" = registered ] && [ "$v" = authenticated ]; echo $?)

# The check files altered: another site's files in their place.
rm -rf "$site/www/p2g"
mkdir -p "$site/www/p2g"
vtapa_operator site p2g-publish --prefix someoneelse --scheme half --out "$site/www/p2g" >>"$log" 2>&1
ask vtapa_client p2g http://bank.test/account
v=$(field verdict)
step attack "the page check against altered check files" "${v:-no answer}" $([ "$v" = "does not pass" ]; echo $?)
browser_opens http://bank.test/account
v=$(said)
step browser "opened http://bank.test/account, check files altered" "${v:-no answer}" $([[ $v == *", page check fail" ]]; echo $?)

# --- the end ---------------------------------------------------------------------------------
if [ ${#failed[@]} -eq 0 ]; then
    echo "demo: $steps steps, all as expected"
    exit 0
fi
echo "demo: $steps steps, not as expected: step ${failed[*]} (log follows)"
cat "$log"
exit 1
