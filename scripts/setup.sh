#!/usr/bin/env bash
# Installs what building, testing and the demonstration need on a fresh
# Debian 12 machine: host and ARM compilers, qemu-user, GoogleTest, Google
# Benchmark, and the tools the tests run as real peers. Installs only what
# is missing, so a prepared machine pays nothing.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    googletest libgtest-dev libbenchmark-dev
    g++-arm-linux-gnueabihf qemu-user
    busybox tcpdump socat strace iproute2 libcap2-bin util-linux
    clang-format
    libpcap-dev nlohmann-json3-dev rsyslog
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -ne 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
