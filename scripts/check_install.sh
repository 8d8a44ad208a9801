#!/usr/bin/env bash
# Installs the library as a distribution's build would (prefix /usr, into
# a DESTDIR), shared and static, and builds a C consumer against each: one
# through the CMake package, one through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=${1:?usage: check_install.sh WORKDIR}
rm -rf "$work"
mkdir -p "$work"

for kind in shared static; do
    shared=ON
    [ "$kind" = static ] && shared=OFF
    dest=$work/$kind/root
    cmake -S "$top" -B "$work/$kind/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
        -DBUILD_SHARED_LIBS=$shared -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-DCALLER_FLAG=1"
    cmake --build "$work/$kind/build" -j "$(nproc)"
    DESTDIR=$dest cmake --install "$work/$kind/build"
    # The caller's flags are kept, the library's own added to them.
    grep -q -- "-DCALLER_FLAG=1" "$work/$kind/build/CMakeFiles/xq_log.dir/flags.make"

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
echo "install check passed"
