#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh builds, and those of
# the standard target after a plain configure (prefix /usr/local, cmake
# --build DIR --target package), native and armhf cross: lintian finds no
# error; each package installs alone into a scratch root with dpkg --root,
# given nothing but its Depends (followed through, the archive's packages
# among them taken from this machine or from Debian's archive), and its
# programs run there with only the root's own dynamic loader and
# libraries (amd64 in a chroot, armhf under qemu-arm with the root as its
# prefix); a C consumer builds against the development package's files
# through pkg-config and through the CMake package (for armhf with the
# cross compiler, the scratch root as its sysroot) and runs in its root;
# purging the packages leaves each root as it was. The library and
# development packages of amd64 and armhf (Multi-Arch: same) install side
# by side into one root.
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

host_arch=$(dpkg --print-architecture)
# The archive's packages of another architecture, as .deb files:
# scripts/package.sh keeps libc6:armhf here, the others are fetched once.
archive_debs=${XQ_OUT:-$top/out}/package-build

# package_names DEPENDS: the packages a Depends field names, one a line:
# the first of each set of alternatives, without its version.
package_names() {
    tr ',' '\n' <<<"$1" | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' |
        grep . || true
}

# archive_deb ARCH NAME: the archive's NAME:ARCH as a .deb file.
archive_deb() {
    local arch=$1 name=$2 deb
    deb=$(find "$archive_debs" -maxdepth 1 -name "${name}_*_$arch.deb" | sort | tail -1)
    if [ -z "$deb" ]; then
        (cd "$archive_debs" && apt-get download -qq -o APT::Sandbox::User=root "$name:$arch") >&2
        deb=$(find "$archive_debs" -maxdepth 1 -name "${name}_*_$arch.deb" | sort | tail -1)
    fi
    [ -n "$deb" ] || { echo "no $name:$arch in the archive" >&2; return 1; }
    echo "$deb"
}

# installed_package ARCH NAME: NAME:ARCH (or NAME, of architecture all) as
# installed on this machine, named as dpkg names it.
installed_package() {
    local arch=$1 name=$2 candidate
    for candidate in "$name:$arch" "$name"; do
        if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$candidate" 2>/dev/null)" = "ii " ]; then
            dpkg-query -W -f='${binary:Package}' "$candidate"
            return
        fi
    done
    echo "a dependency, $name:$arch, is not installed on this machine" >&2
    return 1
}

# archive_depends ARCH NAME: what the archive's NAME:ARCH depends on: for
# this machine's architecture as installed here, else from its .deb.
archive_depends() {
    local arch=$1 name=$2
    if [ "$arch" = "$host_arch" ]; then
        dpkg-query -W -f='${Pre-Depends}, ${Depends}' "$(installed_package "$arch" "$name")"
    else
        dpkg-deb -f "$(archive_deb "$arch" "$name")" Pre-Depends Depends | sed 's/^[A-Za-z-]*: /, /'
    fi
}

# resolve ARCH DEBS PACKAGE: what installing PACKAGE from DEBS alone
# brings in, its Depends followed through, as apt would: the project's
# packages (their .deb files in DEBS) into project_debs, the archive's
# (their names) into archive_packages.
resolve() {
    local arch=$1 debs=$2 todo=("$3") seen=" " name deb depends
    project_debs=()
    archive_packages=()
    while [ ${#todo[@]} -gt 0 ]; do
        name=${todo[0]}
        todo=("${todo[@]:1}")
        case "$seen" in *" $name "*) continue ;; esac
        seen="$seen$name "
        deb=$(find "$debs" -maxdepth 1 -name "${name}_*_$arch.deb")
        if [ -n "$deb" ]; then
            project_debs+=("$deb")
            depends=$(dpkg-deb -f "$deb" Pre-Depends Depends | sed 's/^[A-Za-z-]*: /, /')
        else
            archive_packages+=("$name")
            depends=$(archive_depends "$arch" "$name")
        fi
        mapfile -t -O ${#todo[@]} todo < <(package_names "$depends")
    done
}

# seed ROOT ARCH: the archive's packages of the last resolve put into the
# root and entered in its database as installed, with their files, but
# without their maintainer scripts (which cannot run in a root of another
# architecture): for this machine's architecture its own installed files,
# in a root merged under /usr as this machine is, else the .deb files
# unpacked (dpkg-deb -x puts folders where a merged root has links).
seed() {
    local root=$1 arch=$2 name package deb
    local info=$root/var/lib/dpkg/info
    if [ "$arch" = "$host_arch" ]; then
        mkdir -p "$root/usr/lib" "$root/usr/lib64"
        ln -s usr/lib "$root/lib"
        ln -s usr/lib64 "$root/lib64"
    fi
    for name in "${archive_packages[@]}"; do
        if [ "$arch" = "$host_arch" ]; then
            package=$(installed_package "$arch" "$name")
            dpkg-query -L "$package" | grep '^/' >"$info/$package.list"
            while read -r path; do
                [ -d "$path" ] && [ ! -L "$path" ] || echo "${path#/}"
            done <"$info/$package.list" |
                tar -C / -cf - --no-recursion --files-from - | tar -C "$root" -xf -
            dpkg-query -s "$package" >>"$root/var/lib/dpkg/status"
        else
            deb=$(archive_deb "$arch" "$name")
            package=$(dpkg-deb -f "$deb" Package)
            [ "$(dpkg-deb -f "$deb" Multi-Arch)" != same ] || package=$package:$arch
            dpkg-deb -x "$deb" "$root"
            dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e 's|^$|/.|' \
                >"$info/$package.list"
            dpkg-deb -f "$deb" | sed '/^Package:/a Status: install ok installed' \
                >>"$root/var/lib/dpkg/status"
        fi
        echo >>"$root/var/lib/dpkg/status"
    done
}

# install_alone ROOT ARCH DEBS PACKAGE: a new root that holds PACKAGE and
# what its Depends bring in, nothing else. dpkg installs the project's
# packages without forcing anything: it finds every dependency met, at
# its version, or fails. The root's files before them go to ROOT.before.
install_alone() {
    local root=$1 arch=$2 debs=$3 package=$4
    if [ "$arch" = "$host_arch" ]; then new_root "$root"; else new_root "$root" "$arch"; fi
    resolve "$arch" "$debs" "$package"
    seed "$root" "$arch"
    listing "$root" >"$root.before"
    printf '%s\n' "${archive_packages[@]}" >"$root.archive"
    dpkg --root="$root" --log=/dev/null -i "${project_debs[@]}" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; return 1; }
    echo "$package alone brings: $(basename -a "${project_debs[@]}" | tr '\n' ' ')and" \
        "${archive_packages[*]}"
}

# purge_alone ROOT: the project's packages purged, the root must be as it
# was before them.
purge_alone() {
    local root=$1 packages
    packages=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Package}:${Architecture}\n' |
        awk 'NR == FNR { archive[$1]; next } !($1 in archive) { print $2 }' "$root.archive" -)
    # shellcheck disable=SC2086
    dpkg --root="$root" --log=/dev/null --purge $packages >/dev/null
    if [ "$(listing "$root")" != "$(cat "$root.before")" ]; then
        echo "left behind:"
        diff "$root.before" <(listing "$root") || true
        return 1
    fi
}

# qemu-arm opens the machine's own file where the root has none, so armhf
# libraries installed here would stand in for those a package's Depends
# leave out (scripts/setup.sh installs none).
if [ -n "$(find /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf -maxdepth 1 -name '*.so*' \
    -print -quit 2>/dev/null)" ]; then
    echo "armhf libraries are installed on this machine: the armhf packages cannot be run alone"
    exit 1
fi

# in_root ROOT ARCH PROGRAM ARGS...: PROGRAM, a file in the root, run with
# nothing but the root's dynamic loader and libraries.
in_root() {
    local root=$1 arch=$2
    shift 2
    if [ "$arch" = "$host_arch" ]; then
        chroot "$root" "$@"
    else
        qemu-arm -L "$root" "$root$1" "${@:2}"
    fi
}

# run_consumer ROOT ARCH PROGRAM: a consumer built against the root's
# files, run there; the library's package brought nothing but its Depends.
run_consumer() {
    local root=$1 arch=$2 program=$3
    cp "$program" "$root/consumer"
    in_root "$root" "$arch" /consumer
    rm "$root/consumer"
}

# check_arch ARCH TRIPLET CC DEBS: each package alone: install, run,
# consume, purge.
check_arch() {
    local arch=$1 triplet=$2 cc=$3 packages=$4
    local root=$work/root-$arch-$(basename "$packages")
    echo "--- $arch, $(basename "$packages"): libxq-log-dev alone into a scratch root"
    install_alone "$root" "$arch" "$packages" libxq-log-dev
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
    run_consumer "$root" "$arch" "$work/pc-consumer-$arch"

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
    run_consumer "$root" "$arch" "$consumer/consumer"

    echo "--- $arch: purge"
    purge_alone "$root"

    echo "--- $arch: xq-log-tools alone"
    local tools=$root-tools
    install_alone "$tools" "$arch" "$packages" xq-log-tools
    test -f "$tools/usr/share/man/man1/xq-log.1.gz"
    test "$(in_root "$tools" "$arch" /usr/bin/xq-log --version)" = \
        "xq-log $(dpkg-deb -f "$packages"/xq-log-tools_*_"$arch".deb Version)"
    purge_alone "$tools"

    if [ "$arch" = amd64 ] && ls "$packages"/xq-peer_*_amd64.deb >/dev/null 2>&1; then
        echo "--- amd64: xq-peer alone"
        local peer=$root-peer
        install_alone "$peer" "$arch" "$packages" xq-peer
        test -f "$peer/usr/share/man/man1/xq-peer.1.gz"
        test "$(in_root "$peer" "$arch" /usr/bin/xq-peer --version)" = \
            "xq-peer $(dpkg-deb -f "$packages"/xq-peer_*_amd64.deb Version)"
        local dissector=$peer/usr/lib/$triplet/wireshark/plugins/xqlog.lua
        # The list is taken whole: grep -q leaves at its match, and tshark's
        # SIGPIPE would fail the pipeline.
        local protocols
        protocols=$(WIRESHARK_CONFIG_DIR=$work tshark -G protocols -X lua_script:"$dissector" 2>/dev/null)
        grep -q "^xq_log wire log"$'\t'"XQLOG"$'\t'"xqlog$" <<<"$protocols"
        purge_alone "$peer"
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
check_arch amd64 "$(gcc -print-multiarch)" gcc "$packages"
check_arch armhf arm-linux-gnueabihf arm-linux-gnueabihf-gcc "$packages"
check_arch amd64 "$(gcc -print-multiarch)" gcc "$plain_packages"
check_arch armhf arm-linux-gnueabihf arm-linux-gnueabihf-gcc "$cross_packages"
echo "package check passed"
