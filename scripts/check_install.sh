#!/usr/bin/env bash
# Installs the library as a distribution's build would (prefix /usr, into
# a DESTDIR), shared with the peer tool and static without it, and builds a
# C consumer against each: one through the CMake package, one through
# pkg-config. Then the install folder's independence of the build host.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=${1:?usage: check_install.sh WORKDIR}
rm -rf "$work"
mkdir -p "$work"

triplet=$(gcc -print-multiarch)
for kind in shared static; do
    shared=ON peer=ON
    [ "$kind" = static ] && shared=OFF peer=OFF
    dest=$work/$kind/root
    cmake -S "$top" -B "$work/$kind/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
        -DBUILD_SHARED_LIBS=$shared -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-DCALLER_FLAG=1" \
        -DXQ_LOG_BUILD_PEER=$peer
    cmake --build "$work/$kind/build" -j "$(nproc)"
    DESTDIR=$dest cmake --install "$work/$kind/build"
    # The caller's flags are kept, the library's own added to them.
    grep -q -- "-DCALLER_FLAG=1" "$work/$kind/build/CMakeFiles/xq_log.dir/flags.make"
    # The Wireshark dissector goes with the peer tool, and only with it.
    plugin=$dest/usr/lib/$triplet/wireshark/plugins/xqlog.lua
    if [ "$peer" = ON ]; then
        test -x "$dest/usr/bin/xq-peer" && test -f "$plugin"
    elif [ -n "$(find "$dest" -path '*wireshark*' -o -name 'xq-peer*' | head -1)" ]; then
        echo "XQ_LOG_BUILD_PEER=OFF installed a part of the peer tool:"
        find "$dest" -path '*wireshark*' -o -name 'xq-peer*'
        exit 1
    fi

    echo "--- $kind: CMake package"
    cmake -S "$top/tests/consumer" -B "$work/$kind/consumer" -DCMAKE_PREFIX_PATH="$dest/usr"
    cmake --build "$work/$kind/consumer"
    LD_LIBRARY_PATH=$dest/usr/lib/$(gcc -print-multiarch):$dest/usr/lib "$work/$kind/consumer/consumer"

    echo "--- $kind: pkg-config"
    pc_dir=$(dirname "$(find "$dest" -name xq_log.pc)")
    flags=$(PKG_CONFIG_SYSROOT_DIR=$dest PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags --libs \
        $([ "$kind" = static ] && echo --static) xq_log)
    # shellcheck disable=SC2086
    gcc -std=c11 -Wall -Werror "$top/tests/consumer/main.c" $flags -o "$work/$kind/pc-consumer"
    LD_LIBRARY_PATH=$(dirname "$(find "$dest" -name 'libxq_log.*' | head -1)") "$work/$kind/pc-consumer"
done
# The build type and the library's optimisation level a configure gives:
# Release when none is named (but not over a caller's own level), a type
# named kept, and a caller's level never overridden. Configured only.
# Each case: expected type | expected last -O of the library | fortified
# (yes/no) | the configure's environment and arguments.
while IFS='|' read -r type level fortified how; do
    build=$work/flags-case
    rm -rf "$build"
    (eval "$how -S \"\$top\" -B \"\$build\" -DBUILD_TESTING=OFF -DXQ_LOG_BUILD_PEER=OFF \
        -DXQ_LOG_BUILD_TOOLS=OFF -DXQ_LOG_BUILD_EXAMPLES=OFF") >"$build.log" 2>&1 ||
        { cat "$build.log"; exit 1; }
    got_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
    flags=$(grep -E '^CXX_(FLAGS|DEFINES) =' "$build/CMakeFiles/xq_log.dir/flags.make")
    got_level=$(grep -o -- ' -O[0-9a-z]*' <<<"$flags" | tail -1 | tr -d ' ' || true)
    got_fortified=no
    case "$flags" in *_FORTIFY_SOURCE=[1-9]*) got_fortified=yes ;; esac
    echo "--- ${how}: type '$got_type', level ${got_level:-none}, fortified $got_fortified"
    [ "$got_type|${got_level:-none}|$got_fortified" = "$type|$level|$fortified" ] ||
        { echo "expected type '$type', level $level, fortified $fortified"; exit 1; }
done <<'CASES'
Release|-O2|yes|cmake
Release|-O2|yes|CXXFLAGS=-mtune=generic cmake
None|-O2|yes|CXXFLAGS='-O2 -D_FORTIFY_SOURCE=2' cmake -DCMAKE_BUILD_TYPE=None
|-Os|no|CXXFLAGS=-Os cmake
Debug|none|no|CMAKE_BUILD_TYPE=Debug cmake
|none|no|cmake -DCMAKE_BUILD_TYPE=
Release|-Os|yes|CXXFLAGS=-Os cmake -DCMAKE_BUILD_TYPE=Release
Release|-Os|yes|cmake -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Os -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG
CASES

# The library's folder comes from the compiler's multiarch triplet, not
# from the build host's files: the same configure, native and cross, with
# /etc/debian_version hidden (an overlay on /etc whiteouts it, in a private
# mount namespace), still gives Debian's multiarch folder.
if [ "$(id -u)" -eq 0 ]; then
    for target in native arm; do
        args=() expected=lib/$triplet
        if [ "$target" = arm ]; then
            args=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake")
            expected=lib/arm-linux-gnueabihf
        fi
        build=$work/hidden-$target
        mkdir -p "$work/hide"
        unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs none "$1" &&
            mkdir "$1/upper" "$1/work" && mknod "$1/upper/debian_version" c 0 0 &&
            mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/work" /etc &&
            test ! -e /etc/debian_version && shift && exec "$@"' sh "$work/hide" \
            cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
            -DXQ_LOG_BUILD_PEER=OFF "${args[@]}" >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
        libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
        echo "--- $target, /etc/debian_version hidden: libdir $libdir"
        [ "$libdir" = "$expected" ] || { echo "expected $expected"; exit 1; }
    done
else
    echo "--- libdir with /etc/debian_version hidden: needs root, skipped"
    [ "${CI:-}" != true ] || exit 1
fi
echo "install check passed"
