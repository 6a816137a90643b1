#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when they are missing.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev lld pkg-config libssl-dev libcurl4-openssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev zlib1g-dev iproute2 util-linux
          nginx-light nlohmann-json3-dev libasio-dev libpq-dev postgresql systemd
          lintian dpkg-dev fakeroot file binutils gzip adduser chromium)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
