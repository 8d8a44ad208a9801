#!/usr/bin/env bash
# Builds every Debian package of the project with CPack into one folder
# (default out/packages): libxq-log1 and libxq-log-dev for amd64 and armhf,
# and xq-peer for amd64 when the tool is in the tree.
#
# The runtime package's dependency on the C library is computed by
# dpkg-shlibdeps while CPack packs (packaging/runtime_depends.cmake): for
# amd64 from the machine's own C library, for armhf from Debian's armhf C
# library package, fetched and unpacked into the build folder here (not
# installed: see setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dest=${1:-$top/out/packages}
work=${XQ_OUT:-$top/out}/package-build
# XQ_JOBS: fewer parallel jobs on a shared machine, as in scripts/test.sh.
jobs=${XQ_JOBS:-$(nproc)}
[ "$jobs" -le 8 ] || jobs=8

scripts/setup.sh
mkdir -p "$work" "$dest"
rm -f "$dest"/*.deb

# build ARCH CMAKE-ARGS...: a Release build for packaging, without tests.
build() {
    local dir=$work/$1
    shift
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_TESTING=OFF "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; return 1; }
}

# The package folder of Debian's armhf C library, with its symbols file.
armhf_libc() {
    local root=$work/libc6-armhf
    if [ ! -f "$root/DEBIAN/symbols" ]; then
        rm -rf "$root" "$work"/libc6_*_armhf.deb
        # apt's lists may predate the armhf architecture: refresh them once.
        (cd "$work" && apt-get download -qq -o APT::Sandbox::User=root libc6:armhf 2>/dev/null) ||
            { apt-get -qq -o DPkg::Lock::Timeout=600 update &&
                (cd "$work" && apt-get download -qq -o APT::Sandbox::User=root libc6:armhf); }
        dpkg-deb -R "$work"/libc6_*_armhf.deb "$root"
    fi
    echo "$root"
}

build amd64 -DXQ_LOG_BUILD_PEER=ON
(cd "$work/amd64" && cpack -G DEB >"$work/amd64.cpack.log" 2>&1) ||
    { cat "$work/amd64.cpack.log"; exit 1; }
cp "$work"/amd64/packages/*.deb "$dest/"

# GNUInstallDirs gives a cross build plain lib/: Debian's is the multiarch one.
libc_root=$(armhf_libc)
build armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabihf -DXQ_LOG_DEB_LIBC_ROOT="$libc_root" \
    -DXQ_LOG_BUILD_PEER=OFF
(cd "$work/armhf" && cpack -G DEB >"$work/armhf.cpack.log" 2>&1) ||
    { cat "$work/armhf.cpack.log"; exit 1; }
cp "$work"/armhf/packages/*.deb "$dest/"

ls "$dest"
