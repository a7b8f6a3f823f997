#!/usr/bin/env bash
# Installs what the build, the tests and the console need on Debian 12, if anything is missing.
# Packages given as arguments are installed with them (scripts/package-deps.sh).
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config ccache
    libgtest-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev
    fonts-wqy-microhei
    xvfb xauth
    clang libclang-rt-14-dev
    libpcsclite-dev pcscd pcsc-tools opensc python3-pyscard
    libserialport-dev umockdev
    ser2net python3-serial iproute2
    nlohmann-json3-dev python3 python3-jsonschema python3-junitparser
    libtomlplusplus-dev libcpp-httplib-dev libre2-dev libssl-dev
    prometheus prometheus-alertmanager python3-yaml systemd strace
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Please run as root to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq </dev/null || true
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
