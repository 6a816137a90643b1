# SPDX-License-Identifier: Apache-2.0
# The world of the Windows end-to-end test and of the DLL's timing, sourced by both inside a
# private network namespace: the operator's data files on two nginx update servers
# (updates-a.test, updates-b.test), the site bank.test with its authentication server and
# check files, all run by the Linux build's tool; and a Windows client installed in a folder
# of its own, with the AppData shell folder of a Wine prefix of its own pointing at its
# application-data folder. Needs here (this folder), win_build and tool; gives check, the
# addresses, set_hosts, web_server, wait_port, wine_run, client_host, $client, $data and
# $work, which goes at exit.
work=$(mktemp -d /tmp/vtapa-windows.XXXXXX)
prefix=$win_build/wine-e2e
wine_run() { "$here/wine.sh" "$prefix" "$@"; }
pids=()
shell_folders=("User Shell Folders" "Shell Folders")
shell_folder_key() { echo "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\$1"; }
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    # The prefix's AppData folder back where Windows has it, so nothing points into the
    # folder that goes (Wine makes a missing shell folder again).
    wine_run reg add "$(shell_folder_key "User Shell Folders")" /v AppData /t REG_EXPAND_SZ \
        /d '%USERPROFILE%\AppData\Roaming' /f >/dev/null 2>&1
    wine_run reg delete "$(shell_folder_key "Shell Folders")" /v AppData /f >/dev/null 2>&1
    wine_run --stop
    rm -rf "$work"
}
trap cleanup EXIT
log=$work/log
: >"$log"
failures=0
check() {  # check WHAT STATUS
    if [ "$2" -eq 0 ]; then
        echo "ok: $1"
    else
        echo "FAIL: $1"
        failures=$((failures + 1))
    fi
}

site_addr=127.0.0.10
lookalike_addr=127.0.0.66
update_a=127.0.0.2
update_b=127.0.0.3
set_hosts() {
    printf '127.0.0.1 localhost\n%s bank.test www.bank.test\n%s updates-a.test\n%s updates-b.test\n' \
        "$1" "$update_a" "$update_b" >/etc/hosts
}
set_hosts "$site_addr"

wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
web_server() {  # web_server NAME ADDR ROOT: nginx for ROOT on ADDR:80; its pid in $web_pid
    local dir=$work/web-$1
    mkdir -p "$dir/tmp"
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
    default_type application/octet-stream;
    server { listen $2:80; server_name _; root $3; }
}
EOF
    "$(command -v nginx || echo /usr/sbin/nginx)" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
        >>"$log" 2>&1 &
    web_pid=$!
    pids+=($web_pid)
    wait_port "$2" 80
}

# --- the operator and the site (Linux) ----------------------------------------------------------
operator=$work/operator
site=$work/site
client=$work/client
mkdir -p "$operator/publish/serverlist" "$site/www/p2g" "$client/bin" "$client/appdata"
op() { VTAPA_HKCU="$operator/hkcu.reg" APPDATA="$operator/appdata" "$tool" "$@"; }
site_id="{5D3C1A2B-7E4F-4A6B-9C8D-0E1F2A3B4C5D}"
key_text=$(op site keygen -o "$site/site.pem" 2>>"$log")
op pack sudatprk -o "$operator/sudatprk.ktd" >>"$log" 2>&1
cp "$operator/sudatprk.ktd" "$site/sudatprk.ktd"
cat >"$operator/directory.txt" <<EOF
$site_id $key_text Bank_of_Example 1 $site_addr 255.255.255.255 3 bank.test www.bank.test proxied.test
EOF
echo "$site_id - Bank_of_Example 1 $site_addr 255.255.255.255 1 http://bank.test/" >"$operator/p2g-list.txt"
echo "$site_id bankofexample http://bank.test/p2g/ 1 1" >"$operator/check-table.txt"
pub=$operator/publish/serverlist
{
    op pack directory --encrypted "$operator/directory.txt" -o "$pub/sudatpuk.v02" &&
        op pack p2g-list --encrypted "$operator/p2g-list.txt" -o "$pub/sudatp2g.ktd" &&
        op pack check-table "$operator/check-table.txt" -o "$pub/sudatp2gb.ktd" &&
        printf 'version_1021001\r\n' >"$pub/sudatlst.ktd" &&
        printf 'version_1\r\n' >"$pub/ktco.ver" &&
        printf 'version_1\r\n' >"$pub/sudatp2g.ver" &&
        printf 'client options\n' >"$pub/ktco.ktd" &&
        op pack server-config updates-a.test updates-b.test -o "$operator/sudatcfg.ktd"
} >>"$log" 2>&1
check "the operator packed the data files" $?
web_server update-a "$update_a" "$operator/publish"
update_a_pid=$web_pid
web_server update-b "$update_b" "$operator/publish"
"$tool" site serve --key "$site/site.pem" --address "$site_addr" --sudatprk "$site/sudatprk.ktd" \
    --store "$site/registrations.db" >>"$log" 2>&1 &
site_pid=$!
pids+=($site_pid)
wait_port "$site_addr" 7033 && wait_port "$site_addr" 7034
check "the site serves authentication" $?
op site p2g-publish --prefix bankofexample --scheme half --out "$site/www/p2g" >>"$log" 2>&1 &&
    web_server site "$site_addr" "$site/www"
check "the site publishes its check files" $?

# --- the Windows client ---------------------------------------------------------------------------
# Installed as a Windows client's installer does: the DLL, its hosts and the update server
# list in one folder; the user's AppData folder is a folder of the test's own.
cp "$win_build/vtapa.dll" "$win_build/examples/host.exe" "$win_build/tests/windows/client_host.exe" \
    "$client/bin/"
for program in dll_timing.exe vtapa.exe; do
    [ -f "$win_build/$program" ] && cp "$win_build/$program" "$client/bin/"
done
cp "$operator/sudatcfg.ktd" "$client/bin/"
wine_run --start
appdata_windows=$(wine_run winepath -w "$client/appdata" 2>/dev/null | tr -d '\r')
for folders in "${shell_folders[@]}"; do
    wine_run reg add "$(shell_folder_key "$folders")" /v AppData /t REG_SZ /d "$appdata_windows" \
        /f >>"$log" 2>&1
done
wine_run reg delete 'HKCU\Software\Kestrelmont' /f >>"$log" 2>&1
data=$client/appdata/Kestrelmont/Vantorell

answer=""
client_host() {  # client_host ARGS...: its answer in $answer, the result in $result
    answer=$(wine_run "$client/bin/client_host.exe" "$@" 2>>"$log" | tr -d '\r')
    echo "client_host $*: $answer" >>"$log"
    result=$(sed -n 's/^result \(-\{0,1\}[0-9]*\) .*/\1/p' <<<"$answer")
}
