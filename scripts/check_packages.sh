#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh builds: lintian finds
# no error; each architecture's packages install into a scratch root with
# dpkg --root, a C consumer builds against the installed files through
# pkg-config and through the CMake package (for armhf with the cross
# compiler, the scratch root as its sysroot, run under qemu-arm); purging
# the packages leaves the root as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$(realpath -m "${1:?usage: check_packages.sh WORKDIR}")
rm -rf "$work"
mkdir -p "$work"
packages=$work/debs

scripts/package.sh "$packages"

echo "--- lintian"
# Errors fail; warnings are shown (README lists those kept). The
# tests run as root, which lintian only remarks on.
lintian --fail-on error "$packages"/*.deb >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; exit 1; }
grep -v "running with root privileges" "$work/lintian.log" || true

# new_root DIR [ARCH]: an empty root with its own dpkg database.
new_root() {
    local root=$1
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/available"
    [ -z "${2:-}" ] || dpkg --root="$root" --add-architecture "$2"
}

# The root's files, dpkg's own database left out.
listing() {
    (cd "$1" && find . -path ./var/lib/dpkg -prune -o -print | sort)
}

# install_into ROOT DEB...: the C library is not in the scratch root, so
# its dependency is left unmet on purpose.
install_into() {
    local root=$1
    shift
    dpkg --root="$root" --log=/dev/null --force-depends -i "$@" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; return 1; }
}

purge_all() {
    local root=$1
    # shellcheck disable=SC2046
    dpkg --root="$root" --log=/dev/null --force-depends --purge \
        $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package}:${Architecture} ') >/dev/null
}

# check_arch ARCH TRIPLET CC RUN...: install, consume, purge.
check_arch() {
    local arch=$1 triplet=$2 cc=$3
    shift 3
    local run=("$@")
    local root=$work/root-$arch
    echo "--- $arch: install into a scratch root"
    if [ "$arch" = amd64 ]; then new_root "$root"; else new_root "$root" "$arch"; fi
    local before
    before=$(listing "$root")
    install_into "$root" "$packages"/libxq-log1_*_"$arch".deb "$packages"/libxq-log-dev_*_"$arch".deb
    test -L "$root/usr/lib/$triplet/libxq_log.so"
    test "$(readelf -d "$root/usr/lib/$triplet/libxq_log.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')" = \
        libxq_log.so.1
    if [ "$arch" = armhf ]; then
        # The device ships this file in every image; scripts/size.sh shows
        # what fills it.
        local bytes
        bytes=$(stat -L -c %s "$root/usr/lib/$triplet/libxq_log.so.1")
        echo "armhf library: $bytes bytes of its 24576"
        [ "$bytes" -le 24576 ] || { echo "the armhf library passed its 24 KiB budget"; return 1; }
    fi
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Version} ${Depends}\n'

    echo "--- $arch: consumer through pkg-config"
    local flags
    flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig \
        pkg-config --cflags --libs xq_log)
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Werror "$top/tests/consumer/main.c" $flags -o "$work/pc-consumer-$arch"
    LD_LIBRARY_PATH=$root/usr/lib/$triplet "${run[@]}" "$work/pc-consumer-$arch"

    echo "--- $arch: consumer through the CMake package"
    local cmake_args=(-DCMAKE_PREFIX_PATH="$root/usr")
    if [ "$arch" != amd64 ]; then
        # An embedded build's toolchain file: the cross compiler, and the
        # root made from the packages as one more root to find things in.
        cat >"$work/toolchain-$arch.cmake" <<TOOLCHAIN
include($top/cmake/arm-linux-gnueabihf.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH $root)
TOOLCHAIN
        cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$work/toolchain-$arch.cmake")
    fi
    cmake -S "$top/tests/consumer" -B "$work/cmake-consumer-$arch" "${cmake_args[@]}" >/dev/null
    cmake --build "$work/cmake-consumer-$arch" >/dev/null
    grep -q "$root/usr/lib/$triplet/libxq_log.so" \
        "$work/cmake-consumer-$arch/CMakeFiles/consumer.dir/link.txt"
    LD_LIBRARY_PATH=$root/usr/lib/$triplet "${run[@]}" "$work/cmake-consumer-$arch/consumer"

    if [ "$arch" = amd64 ] && ls "$packages"/xq-peer_*_amd64.deb >/dev/null 2>&1; then
        echo "--- amd64: the peer tool"
        install_into "$root" "$packages"/xq-peer_*_amd64.deb
        test -x "$root/usr/bin/xq-peer"
        test -f "$root/usr/share/man/man1/xq-peer.1.gz"
        local dissector=$root/usr/lib/$triplet/wireshark/plugins/xqlog.lua
        WIRESHARK_CONFIG_DIR=$work tshark -G protocols -X lua_script:"$dissector" 2>/dev/null |
            grep -q "^xq_log wire log"$'\t'"XQLOG"$'\t'"xqlog$"
    fi

    echo "--- $arch: purge"
    purge_all "$root"
    if [ "$(listing "$root")" != "$before" ]; then
        echo "left behind:"
        diff <(echo "$before") <(listing "$root") || true
        return 1
    fi
}

check_arch amd64 "$(gcc -print-multiarch)" gcc env
check_arch armhf arm-linux-gnueabihf arm-linux-gnueabihf-gcc qemu-arm -L /usr/arm-linux-gnueabihf
echo "package check passed"
