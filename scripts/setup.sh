#!/usr/bin/env bash
# Installs what building, testing, packaging and the demonstration need on a
# fresh Debian 12 machine: host and ARM compilers, qemu-user, GoogleTest,
# Google Benchmark, the tools the tests run as real peers, and Debian's
# packaging tools. Installs only what is missing, so a prepared machine pays
# nothing.
#
# armhf is added as a foreign architecture so that apt can fetch the armhf
# C library's package, whose symbols file computes the armhf runtime
# package's dependency (scripts/package.sh). It is fetched, never installed:
# an installed libc6:armhf enters the loader cache, and qemu-arm's loader
# from the cross toolchain would then pick that C library of another build.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    googletest libgtest-dev libbenchmark-dev
    g++-arm-linux-gnueabihf qemu-user
    busybox tcpdump socat strace iproute2 libcap2-bin util-linux
    clang-format valgrind
    btrfs-progs
    clang-14 libclang-rt-14-dev
    tshark lnav
    dpkg-dev fakeroot file lintian debootstrap
    libpcap-dev libpcre2-dev nlohmann-json3-dev rsyslog librelp-dev rsyslog-relp
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

armhf_lists=yes
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
    armhf_lists=no
fi

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done

# Another apt run on the machine holds the lock for a while: wait for it.
apt_options=(-o DPkg::Lock::Timeout=600 -qq)
if [ ${#missing[@]} -ne 0 ] || [ $armhf_lists = no ]; then
    "${sudo_cmd[@]}" apt-get "${apt_options[@]}" update
fi
if [ ${#missing[@]} -ne 0 ]; then
    echo "setup: installing ${missing[*]}"
    # tshark asks whether unprivileged users may capture; the tests run as root.
    echo "wireshark-common wireshark-common/install-setuid boolean false" |
        "${sudo_cmd[@]}" debconf-set-selections
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${apt_options[@]}" install -y \
        "${missing[@]}" >/dev/null
fi
