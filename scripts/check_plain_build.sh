#!/usr/bin/env bash
# A plain build on a bare machine: a minimal Debian 12 root (debootstrap
# --variant=minbase) with only g++, cmake and make (CMake's
# default generator) added, and in it the README's
# plain commands on a copy of the tree:
#
#     cmake -S . -B build && cmake --build build
#
# It must configure and build the library (Release, as no build type is
# named) with no peer tool libraries, no pkg-config and no GoogleTest there, and say in one status line each what
# to install for the parts it left out. Then the same configure with
# -DXQ_LOG_BUILD_PEER=ON must fail with that message.
#
# Needs root and debootstrap, and reaches the machine's own Debian mirror
# (the first one apt is set up with). The root is kept in WORKDIR (default
# out/plain-build) and reused, so only the first run takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$(realpath -m "${1:-$top/out/plain-build}")
root=$work/root
log=$work/log

if [ "$(id -u)" -ne 0 ]; then
    echo "check_plain_build: needs root (debootstrap, chroot)" >&2
    [ "${CI:-}" != true ] || exit 1
    echo "check_plain_build: skipped"
    exit 0
fi
command -v debootstrap >/dev/null || { echo "check_plain_build: needs debootstrap" >&2; exit 1; }
mkdir -p "$work"

mirror() {
    local uri
    uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)$/\1/p' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
    [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $2 ~ /\/debian$/ { print $2; exit }' \
        /etc/apt/sources.list 2>/dev/null)
    [ -n "$uri" ] || { echo "check_plain_build: no Debian mirror in apt's sources" >&2; exit 1; }
    echo "$uri"
}

if [ ! -x "$root/usr/bin/cmake" ] || [ ! -x "$root/usr/bin/g++" ] || [ ! -x "$root/usr/bin/make" ]; then
    rm -rf "$root"
    echo "--- debootstrap: minbase bookworm with g++, cmake and make (takes minutes)"
    debootstrap --variant=minbase --include=g++,cmake,make bookworm "$root" "$(mirror)" \
        >"$log.debootstrap" 2>&1 || { tail -30 "$log.debootstrap"; exit 1; }
fi

echo "--- the root holds $(chroot "$root" dpkg-query -W | wc -l) packages; of those asked for:"
chroot "$root" dpkg-query -W -f='${Package} ${Version}\n' g++ cmake make
for absent in pkg-config libpcap-dev nlohmann-json3-dev googletest libgtest-dev; do
    if chroot "$root" dpkg-query -W -f='${Status}' "$absent" 2>/dev/null | grep -q "ok installed"; then
        echo "check_plain_build: $absent is installed in the root: not a bare machine" >&2
        exit 1
    fi
done

# The tree as git sees it (committed and changed files, no build folders).
rm -rf "$root/src/xq_log"
mkdir -p "$root/src/xq_log"
git ls-files -z --cached --others --exclude-standard |
    (while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    tar --null -T - -cf - | tar -xf - -C "$root/src/xq_log"

run_in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root /bin/sh -c "cd /src/xq_log && $1"
}

echo "--- in the root: cmake -S . -B build && cmake --build build"
run_in_root 'cmake -S . -B build && cmake --build build -j4' >"$log.plain" 2>&1 ||
    { cat "$log.plain"; echo "check_plain_build: the plain build failed" >&2; exit 1; }
grep -E '^-- (xq_log|xq-peer|xq-log)|^-- (Tests|tests)' "$log.plain" || true
grep -q "Built target xq_log" "$log.plain"
grep -q "Built target xq-log" "$log.plain"
ls -l "$root/src/xq_log/build/libxq_log.so.1" "$root/src/xq_log/build/tools/xq-log/xq-log"
# No build type named: the configure chose Release, so the library is
# optimised and its calls fortified.
grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$root/src/xq_log/build/CMakeCache.txt" ||
    { echo "check_plain_build: the plain configure chose no Release build" >&2; exit 1; }
# The symbols are taken whole first: grep -q leaves at its first match, and
# under pipefail the writer's SIGPIPE would fail the check.
symbols=$(nm -D "$root/src/xq_log/build/libxq_log.so.1")
grep -q ' __[a-z]*_chk@' <<<"$symbols" ||
    { echo "check_plain_build: the plain build's library calls no fortified function" >&2; exit 1; }
run_in_root 'build/tools/xq-log/xq-log --version'

echo "--- in the root: cmake -S . -B build-peer -DXQ_LOG_BUILD_PEER=ON must fail"
if run_in_root 'cmake -S . -B build-peer -DXQ_LOG_BUILD_PEER=ON' >"$log.peer" 2>&1; then
    cat "$log.peer"
    echo "check_plain_build: XQ_LOG_BUILD_PEER=ON configured without the tool's libraries" >&2
    exit 1
fi
grep -A3 "CMake Error" "$log.peer" | head -8

echo "--- in the root: -DBUILD_TESTING=ON must fail without GoogleTest"
if run_in_root 'cmake -S . -B build-tests -DBUILD_TESTING=ON' >"$log.tests" 2>&1; then
    cat "$log.tests"
    echo "check_plain_build: BUILD_TESTING=ON configured without GoogleTest" >&2
    exit 1
fi
grep -A3 "CMake Error" "$log.tests" | head -8
# On this machine, with GoogleTest but the peer tool's libraries hidden
# from pkg-config: the tool's tests are one skipped test that says why,
# and a failure under CI=true. Configured only: that test builds nothing.
echo "--- here, the peer tool's libraries hidden: its tests skip, and fail under CI=true"
hidden=$work/peer-hidden
rm -rf "$hidden"
PKG_CONFIG_LIBDIR=/nonexistent cmake -S "$top" -B "$hidden" -DBUILD_TESTING=ON >"$log.hidden" 2>&1 ||
    { cat "$log.hidden"; exit 1; }
grep "^-- xq-peer" "$log.hidden"
(cd "$hidden" && CI=false ctest -R peer_tool_tests_left_out --output-on-failure) >"$log.skip" 2>&1 ||
    { cat "$log.skip"; exit 1; }
grep -q "1 tests skipped\|Not Run\|Skipped" "$log.skip" || { cat "$log.skip"; exit 1; }
grep -A1 "peer_tool_tests_left_out" "$log.skip" | head -3
if (cd "$hidden" && CI=true ctest -R peer_tool_tests_left_out) >"$log.ci" 2>&1; then
    cat "$log.ci"
    echo "check_plain_build: under CI=true the left-out peer tests did not fail" >&2
    exit 1
fi
echo "plain build check passed"
