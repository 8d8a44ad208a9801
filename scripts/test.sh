#!/usr/bin/env bash
# The whole test suite: the host build (Release), the host build under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer,
# the ARM build under qemu-arm, and a build with Debian's packaging flags; a
# short run of each libFuzzer target (clang); plus the formatting of the
# tree, an install that a consumer's build finds, and the Debian packages
# (scripts/check_packages.sh), and a plain build on a bare Debian root
# (scripts/check_plain_build.sh). Warnings are errors here, where the compiler
# is known. The tests need root (chroot, namespaces); without it they skip,
# except under CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/setup.sh

# XQ_JOBS: fewer parallel jobs on a shared machine.
jobs=${XQ_JOBS:-$(nproc)}
out=${XQ_OUT:-$top/out}
passed=0
failed=0
failures=()

# run_suite NAME CMAKE-ARGS...: configure, build and run one build's tests.
# SUITE_PROGRAMS, when set, narrows the suite to those test programs: only
# they are built, and only their tests run.
run_suite() {
    local name=$1
    shift
    local dir=$out/$name
    echo "=== $name: configure and build"
    # Tests asked for, so that a missing GoogleTest stops the configure.
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXQ_LOG_WERROR=ON \
        -DBUILD_TESTING=ON "$@" \
        >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    local targets=() labels=()
    if [ -n "${SUITE_PROGRAMS:-}" ]; then
        local programs
        read -r -d '' -a programs <<<"$SUITE_PROGRAMS" || true
        labels=(-L "^($(IFS='|' && echo "${programs[*]}"))\$")
        targets=(--target "${programs[@]}")
    fi
    cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$dir.build.log" 2>&1 ||
        { tail -50 "$dir.build.log"; return 1; }
    echo "=== $name: test"
    local log=$dir.test.log
    set +e
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300 "${labels[@]}") 2>&1 | tee "$log" |
        grep -E 'tests passed|\*\*\*(Failed|Timeout|Exception)|^FAIL' || true
    set -e
    local summary total bad
    summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [ -z "$summary" ]; then
        echo "$name: ctest gave no summary"
        failures+=("$name")
        failed=$((failed + 1))
        return 0
    fi
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    [ "$bad" -eq 0 ] || failures+=("$name")
}

mkdir -p "$out"

# run_check NAME LOG COMMAND...: one check that passes or fails as a whole;
# its output goes to LOG, whose tail is shown when it fails.
run_check() {
    local name=$1 log=$2
    shift 2
    if "$@" >"$log" 2>&1; then
        passed=$((passed + 1))
    else
        tail -40 "$log"
        failures+=("$name")
        failed=$((failed + 1))
    fi
}

check_format() {
    git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
}

echo "=== format"
run_check format "$out/format.log" check_format

# A packager's build: Debian's flags with every hardening feature, warnings
# not errors, build type None as debhelper gives it. CMake reads no
# CPPFLAGS, so they are folded into the compiler flags, as debhelper does.
run_packager_suite() {
    local ASFLAGS CFLAGS CPPFLAGS CXXFLAGS DFLAGS FCFLAGS FFLAGS GCJFLAGS LDFLAGS OBJCFLAGS \
        OBJCXXFLAGS
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    CFLAGS="$CFLAGS $CPPFLAGS"
    CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    run_suite debian-flags -DCMAKE_BUILD_TYPE=None -DXQ_LOG_WERROR=OFF -DXQ_CHURN_ROUNDS=2500
}

# The lifecycle churn runs its full 10000 rounds in the host build; the
# builds that repeat it under other code generation run a quarter.
run_suite host -DCMAKE_BUILD_TYPE=Release -DXQ_LOG_BUILD_BENCH=ON
run_suite asan-ubsan -DXQ_LOG_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
    -DXQ_CHURN_ROUNDS=2500
run_suite tsan -DXQ_LOG_SANITIZE=thread -DXQ_CHURN_ROUNDS=2500
run_suite arm -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" -DXQ_CHURN_ROUNDS=2500
# The same ARM build with 64-bit time_t and file offsets (the default of
# newer distributions), narrowed to the programs whose code differs there:
# the data logs (times, offsets, waits), fork and the logger.
CFLAGS="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" CXXFLAGS="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64" \
    SUITE_PROGRAMS="test_data_log test_data_log_crash test_data_log_field test_shared_files
        test_power_cut test_fork test_logger" \
    run_suite arm-time64 -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake"
run_packager_suite
# The long run of the same targets is scripts/fuzz.sh.
run_suite fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DBUILD_TESTING=OFF -DXQ_LOG_BUILD_FUZZ=ON

echo "=== armhf library size, 32-bit and 64-bit time_t, and their ABI"
run_check size "$out/size.log" scripts/size.sh --check

echo "=== install and consume"
run_check install "$out/install.log" scripts/check_install.sh "$out/install-check"

echo "=== Debian packages: build, lintian, install, consume, purge"
run_check packages "$out/packages.log" scripts/check_packages.sh "$out/package-check"

echo "=== plain build on a bare Debian root (debootstrap)"
run_check plain-build "$out/plain-build.log" scripts/check_plain_build.sh "$out/plain-build"

[ ${#failures[@]} -eq 0 ] || echo "failing: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
