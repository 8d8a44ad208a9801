#!/usr/bin/env bash
# The whole test suite: the host build, the host build under AddressSanitizer
# with UndefinedBehaviorSanitizer, under ThreadSanitizer, and the ARM build
# under qemu-arm; plus the formatting of the tree and an install that a
# consumer's build finds. The tests need root (chroot, namespaces); without
# it they skip, except under CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/setup.sh

jobs=${XQ_JOBS:-$(nproc)}
out=${XQ_OUT:-$top/out}
passed=0
failed=0
failures=()

# run_suite NAME CMAKE-ARGS...: configure, build and run one build's tests.
run_suite() {
    local name=$1
    shift
    local dir=$out/$name
    echo "=== $name: configure and build"
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; return 1; }
    echo "=== $name: test"
    local log=$dir.test.log
    set +e
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) 2>&1 | tee "$log" |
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

echo "=== format"
if git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror 2>"$out/format.log"; then
    passed=$((passed + 1))
else
    head -40 "$out/format.log"
    failures+=(format)
    failed=$((failed + 1))
fi

run_suite host -DXQ_LOG_BUILD_BENCH=ON
run_suite asan-ubsan -DXQ_LOG_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
run_suite tsan -DXQ_LOG_SANITIZE=thread
run_suite arm -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake"

echo "=== install and consume"
if scripts/check_install.sh "$out/install-check" >"$out/install.log" 2>&1; then
    passed=$((passed + 1))
else
    tail -40 "$out/install.log"
    failures+=(install)
    failed=$((failed + 1))
fi

[ ${#failures[@]} -eq 0 ] || echo "failing: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
