#!/usr/bin/env bash
# The size of the library as the device gets it: built for armhf as
# scripts/package.sh builds it (Release, cross compiler), stripped, then
# its size against the 32 KiB budget, its segments and its largest symbols.
# No instruction set is named, so the code is Thumb-2, the default of
# Debian's armhf compiler: the budget is for that (-marm code is ~40 KiB).
#
#   scripts/size.sh [--check] [--time64] [--debian-flags] [--top N] [BUILD-DIR]
#
# --check builds it with both widths of time_t, the C library's 32-bit
#   default and 64-bit (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, the default
#   of newer distributions, in BUILD-DIR-time64), and fails when either
#   stripped library passes the budget, or when the two differ in their
#   ABI: the public headers carry no time type, so both export the same
#   functions at the same versions, and a program built against either
#   runs with the other (under qemu-arm).
# --time64 builds only the 64-bit time_t one.
# --debian-flags builds as a Debian package build would instead: build type
#   None with dpkg-buildflags' armhf flags.
#
# The file grows with its code in whole pages, not byte by byte: GNU ld pads
# the file so that the part made read-only after relocation (RELRO) ends on
# a page, so the loaded code, read-only data and RELRO take a whole number
# of 4 KiB pages, and the written data and the section table come behind.
# Code may grow up to the next page boundary without changing the size;
# one byte more adds 4 KiB at once.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
budget=32768
page=4096
check=0
time64=0
debian=0
count=25
dir=
while [ $# -gt 0 ]; do
    case $1 in
    --check) check=1 ;;
    --time64) time64=1 ;;
    --debian-flags) debian=1 ;;
    --top) count=$2; shift ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) dir=$1 ;;
    esac
    shift
done
prefix=arm-linux-gnueabihf-
if [ -z "$dir" ]; then
    dir=${XQ_OUT:-$top/out}/size-armhf
    [ "$debian" -eq 0 ] || dir=$dir-debian
fi
time64_flags="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"

# build DIR EXTRA-FLAGS: configures and builds the library into DIR.
build() {
    local dir=$1 extra=$2
    mkdir -p "$dir"
    local args=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake"
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabihf
        -DBUILD_TESTING=OFF -DXQ_LOG_BUILD_PEER=OFF -DXQ_LOG_BUILD_EXAMPLES=OFF)
    if [ "$debian" -eq 1 ]; then
        # As debhelper gives them: CMake reads no CPPFLAGS, so they go into
        # the compiler flags.
        flags() { DEB_HOST_ARCH=armhf DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
        local cppflags
        cppflags="$(flags CPPFLAGS) $extra"
        CFLAGS="$(flags CFLAGS) $cppflags" CXXFLAGS="$(flags CXXFLAGS) $cppflags" \
            LDFLAGS=$(flags LDFLAGS) cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=None "${args[@]}" \
            >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
    else
        CFLAGS=$extra CXXFLAGS=$extra cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
            "${args[@]}" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
    fi
    cmake --build "$dir" -j "${XQ_JOBS:-4}" --target xq_log >"$dir/build.log" 2>&1 ||
        { tail -40 "$dir/build.log"; return 1; }
}

# report DIR WIDTH: the stripped library's size, layout and largest
# symbols; returns 1 when it passes the budget.
report() {
    local dir=$1 width=$2
    local library=$dir/libxq_log.so.1.0.0
    local stripped=$dir/libxq_log.so.stripped
    "${prefix}strip" -o "$stripped" "$library"
    local bytes
    bytes=$(stat -c %s "$stripped")

    # The first LOAD segment starts at offset 0 and holds the headers, the
    # dynamic symbols, the code and the read-only data.
    local loaded=0 relro=0 rw_file=0 rw_memory=0 type file_size memory_size
    while read -r type _ _ _ file_size memory_size _; do
        case $type in
        LOAD)
            if [ "$loaded" -eq 0 ]; then
                loaded=$((file_size))
            else
                rw_file=$((file_size)) rw_memory=$((memory_size))
            fi
            ;;
        GNU_RELRO) relro=$((memory_size)) ;;
        esac
    done < <("${prefix}readelf" -lW "$stripped")
    local used=$((loaded + relro))
    local room=$(((used + page - 1) / page * page - used))
    local left=$((budget - bytes))
    local code_room=$room
    [ "$left" -lt 0 ] || code_room=$((room + left / page * page))

    echo "stripped armhf library, $width-bit time_t: $bytes bytes, budget $budget: $left left"
    echo "  loaded code, read-only data and dynamic symbols $loaded, RELRO $relro," \
        "written data $((rw_file - relro)) (and $((rw_memory - rw_file)) zeroed)"
    echo "  code may grow $room bytes before the file takes its next page"
    if [ "$left" -ge 0 ]; then
        echo "  within the budget: code may grow $code_room bytes, written data $left"
    fi
    # Whole first: grep -q would leave nm writing into a closed pipe.
    symbols=$("${prefix}nm" "$library")
    if grep -q -E ' (__udivsi3|__aeabi_uidiv)$' <<<"$symbols"; then
        echo "  libgcc's division is linked in: a division by a constant in code built for size"
    fi
    echo
    "${prefix}size" -A "$stripped" | awk 'NR > 2 && $2 > 0 { printf "  %-20s %6d\n", $1, $2 }'
    echo
    echo "largest symbols (bytes, kind, name):"
    "${prefix}nm" --size-sort -S -C "$library" | tail -n "$count" | tac |
        while read -r _ size kind name; do printf "  %6d %s %s\n" "$((16#$size))" "$kind" "$name"; done
    echo
    echo "per object (text data bss):"
    local object
    for object in "$dir"/CMakeFiles/xq_log.dir/src/*.o; do
        "${prefix}size" "$object" | awk -v n="$(basename "$object" .o)" 'NR == 2 {
            printf "  %-16s %6d %6d %6d\n", n, $1, $2, $3 }'
    done
    echo
    [ "$bytes" -le "$budget" ]
}

# exports LIBRARY: the defined dynamic symbols with their versions.
exports() {
    "${prefix}readelf" --dyn-syms -W "$1" |
        awk '($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" { print $4, $5, $8 }' | sort
}

# same_abi NARROW WIDE: both export the same, and a consumer built against
# each runs with the other.
same_abi() {
    local narrow=$1 wide=$2
    if ! diff <(exports "$narrow/libxq_log.so.1.0.0") <(exports "$wide/libxq_log.so.1.0.0"); then
        echo "the 32-bit and 64-bit time_t libraries export different symbols" >&2
        return 1
    fi
    echo "both export the same $(exports "$narrow/libxq_log.so.1.0.0" | grep -c '@') symbols"
    local built ran
    for built in "$narrow" "$wide"; do
        ran=$wide
        [ "$built" = "$narrow" ] || ran=$narrow
        local flags=
        [ "$built" = "$narrow" ] || flags=$time64_flags
        # shellcheck disable=SC2086
        "${prefix}gcc" -std=c11 -Wall -Werror $flags -I"$top/include" "$top/tests/consumer/main.c" \
            -L"$built" -lxq_log -o "$built/consumer"
        # The consumer links the soname, so the loader takes it from ran.
        mkdir -p "$ran/soname"
        ln -sf ../libxq_log.so.1.0.0 "$ran/soname/libxq_log.so.1"
        qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH="$ran/soname" "$built/consumer" ||
            { echo "a consumer built against $built failed with $ran's library" >&2; return 1; }
        echo "a consumer built against $(basename "$built") runs with $(basename "$ran")'s library"
    done
}

status=0
if [ "$check" -eq 1 ]; then
    build "$dir" ""
    build "$dir-time64" "$time64_flags"
    report "$dir" 32 || status=1
    report "$dir-time64" 64 || status=1
    same_abi "$dir" "$dir-time64" || status=1
    [ "$status" -eq 0 ] || echo "the stripped armhf library is over its budget of $budget, or the two ABIs differ" >&2
elif [ "$time64" -eq 1 ]; then
    build "$dir-time64" "$time64_flags"
    report "$dir-time64" 64 || true
else
    build "$dir" ""
    report "$dir" 32 || true
fi
exit "$status"
