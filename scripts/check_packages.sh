#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh builds, and those of
# the standard target after a plain configure (prefix /usr/local, cmake
# --build DIR --target package), native and armhf cross: lintian finds no
# error; each set installs
# into a scratch root with dpkg --root, a C consumer builds against the
# installed files through pkg-config and through the CMake package (for
# armhf with the cross compiler, the scratch root as its sysroot, run under
# qemu-arm), xq-log runs from the root; purging the packages leaves the
# root as it was. The library and development packages of amd64 and armhf
# (Multi-Arch: same) install side by side into one root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$(realpath -m "${1:?usage: check_packages.sh WORKDIR}")
rm -rf "$work"
mkdir -p "$work"
packages=$work/debs

scripts/package.sh "$packages"

jobs=${XQ_JOBS:-$(nproc)}
[ "$jobs" -le 8 ] || jobs=8
# plain_package NAME CMAKE-ARGS...: the standard package target after a
# configure with only those arguments, its packages into $work/NAME-debs.
plain_package() {
    local name=$1
    shift
    local build=$work/$name-build
    echo "--- the standard package target after a plain configure ($name)"
    # Tests off only to save their build; the prefix stays CMake's default.
    cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF "$@" >"$work/$name.configure.log" 2>&1 ||
        { cat "$work/$name.configure.log"; return 1; }
    grep -q "CMAKE_INSTALL_PREFIX:PATH=/usr/local$" "$build/CMakeCache.txt"
    cmake --build "$build" -j "$jobs" --target package >"$work/$name.build.log" 2>&1 ||
        { tail -40 "$work/$name.build.log"; return 1; }
    mkdir -p "$work/$name-debs"
    cp "$build"/packages/*.deb "$work/$name-debs/"
    ls "$work/$name-debs"
}
plain_package plain
plain_packages=$work/plain-debs
# A cross build given no C library package: the Depends come from the
# binaries' own symbol versions, and must say what dpkg-shlibdeps says
# from the C library's symbols file in scripts/package.sh's build.
plain_package cross -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake"
cross_packages=$work/cross-debs
for deb in "$cross_packages"/*.deb; do
    theirs=$(dpkg-deb -f "$packages/$(basename "$deb")" Depends)
    ours=$(dpkg-deb -f "$deb" Depends)
    echo "$(basename "$deb"): Depends: $ours"
    [ "$ours" = "$theirs" ] ||
        { echo "package.sh's $(basename "$deb") depends on: $theirs"; exit 1; }
done

echo "--- lintian"
# Errors fail; warnings are shown (README lists those kept). The
# tests run as root, which lintian only remarks on.
lintian --fail-on error "$packages"/*.deb "$plain_packages"/*.deb "$cross_packages"/*.deb \
    >"$work/lintian.log" 2>&1 ||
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

# check_arch ARCH TRIPLET CC DEBS RUN...: install, consume, purge.
check_arch() {
    local arch=$1 triplet=$2 cc=$3 packages=$4
    shift 4
    local run=("$@")
    local root=$work/root-$arch-$(basename "$packages")
    echo "--- $arch, $(basename "$packages"): install into a scratch root"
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
        echo "armhf library: $bytes bytes of its 32768"
        [ "$bytes" -le 32768 ] || { echo "the armhf library passed its 32 KiB budget"; return 1; }
    fi
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Version} ${Depends}\n'

    echo "--- $arch: consumer through pkg-config"
    # The file is relocatable: found in the root, it names the root's
    # folders without a sysroot; with one, as the README shows, the same.
    local flags
    flags=$(PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig pkg-config --cflags --libs xq_log)
    test "$flags" = "$(PKG_CONFIG_SYSROOT_DIR=$root \
        PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig pkg-config --cflags --libs xq_log)"
    case "$flags" in *"-I$root/usr/lib/$triplet/pkgconfig/../../../include "*) ;; *)
        echo "pkg-config flags outside the root: $flags"; return 1 ;;
    esac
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
    local consumer=$work/cmake-consumer-$arch-$(basename "$packages")
    cmake -S "$top/tests/consumer" -B "$consumer" "${cmake_args[@]}" >/dev/null
    cmake --build "$consumer" >/dev/null
    grep -q "$root/usr/lib/$triplet/libxq_log.so" "$consumer/CMakeFiles/consumer.dir/link.txt"
    LD_LIBRARY_PATH=$root/usr/lib/$triplet "${run[@]}" "$consumer/consumer"

    echo "--- $arch: xq-log"
    install_into "$root" "$packages"/xq-log-tools_*_"$arch".deb
    test -f "$root/usr/share/man/man1/xq-log.1.gz"
    test "$(LD_LIBRARY_PATH=$root/usr/lib/$triplet "${run[@]}" "$root/usr/bin/xq-log" --version)" = \
        "xq-log $(dpkg-deb -f "$packages"/xq-log-tools_*_"$arch".deb Version)"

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

# co_install AMD64-DEBS ARMHF-DEBS: the library and development packages of
# both architectures in one root (Multi-Arch: same), the armhf ones first,
# so that installing the amd64 ones must leave them in place; their files
# outside the multiarch folders are the shared headers and documents, which
# dpkg accepts only when they are the same for both.
co_install() {
    local amd64=$1 armhf=$2 triplet
    triplet=$(gcc -print-multiarch)
    local root=$work/root-multiarch-$(basename "$amd64")-$(basename "$armhf")
    echo "--- amd64 ($(basename "$amd64")) and armhf ($(basename "$armhf")) in one root"
    new_root "$root" armhf
    local before
    before=$(listing "$root")
    local deb
    for deb in "$amd64"/*.deb "$armhf"/*.deb; do
        case "$(basename "$deb")" in
        libxq-log1_* | libxq-log-dev_*) want=same ;;
        *) want=no ;;
        esac
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "$want" ] ||
            { echo "$(basename "$deb"): Multi-Arch is not '$want'"; return 1; }
        [ "$want" = same ] || continue
        local shared
        shared=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' |
            grep -v -E "^\./usr/lib/($triplet|arm-linux-gnueabihf)/" |
            grep -v -E '^\./usr/(include/[a-z_]+\.h|share/doc/[a-z0-9-]+/(copyright|changelog\.gz))$' ||
            true)
        [ -z "$shared" ] ||
            { echo "$(basename "$deb") holds files outside its multiarch folder: $shared"; return 1; }
    done
    install_into "$root" "$armhf"/libxq-log1_*_armhf.deb "$armhf"/libxq-log-dev_*_armhf.deb
    install_into "$root" "$amd64"/libxq-log1_*_amd64.deb "$amd64"/libxq-log-dev_*_amd64.deb
    local installed
    installed=$(dpkg-query --admindir="$root/var/lib/dpkg" -W \
        -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' | sort)
    echo "$installed"
    [ "$installed" = "$(printf '%s\n' 'libxq-log-dev:amd64 ii ' 'libxq-log-dev:armhf ii ' \
        'libxq-log1:amd64 ii ' 'libxq-log1:armhf ii ')" ] ||
        { echo "the two architectures are not both installed"; return 1; }
    for deb in "$triplet" arm-linux-gnueabihf; do
        test -f "$root/usr/lib/$deb/libxq_log.so.1.0.0"
        test -f "$root/usr/lib/$deb/pkgconfig/xq_log.pc"
        test -f "$root/usr/lib/$deb/cmake/xq_log/xq_logConfig.cmake"
    done
    purge_all "$root"
    [ "$(listing "$root")" = "$before" ] || { echo "the purge left files behind"; return 1; }
}

co_install "$packages" "$packages"
co_install "$plain_packages" "$cross_packages"
check_arch amd64 "$(gcc -print-multiarch)" gcc "$packages" env
check_arch armhf arm-linux-gnueabihf arm-linux-gnueabihf-gcc "$packages" \
    qemu-arm -L /usr/arm-linux-gnueabihf
check_arch amd64 "$(gcc -print-multiarch)" gcc "$plain_packages" env
check_arch armhf arm-linux-gnueabihf arm-linux-gnueabihf-gcc "$cross_packages" \
    qemu-arm -L /usr/arm-linux-gnueabihf
echo "package check passed"
