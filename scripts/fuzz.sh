#!/usr/bin/env bash
# The long fuzz run: every libFuzzer target for at least XQ_FUZZ_RUNS
# executions (ten million by default), the slower ones split over two
# processes with seeds of their own. Starts from the seed corpora in
# fuzz/corpus/ and keeps what it finds under out/fuzz-long/, never in the
# repository. Prints the executions and crashes of each target; fails on
# any crash. Run as root: the data-record target makes its own root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/setup.sh

out=${XQ_OUT:-$top/out}
# A build of its own: the test command rebuilds out/fuzz.
build=$out/fuzz-long-build
runs=${XQ_FUZZ_RUNS:-10000000}
work=$out/fuzz-long

echo "=== fuzz: configure and build"
mkdir -p "$out"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DBUILD_TESTING=OFF -DXQ_LOG_BUILD_FUZZ=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j 8 >"$build.build.log" 2>&1 || { tail -50 "$build.build.log"; exit 1; }

# target:processes
targets=(hardware_address:1 link_frames:1 line_output:2 data_record:2 peer_frame:1 peer_capture:1)
rm -rf "$work"
pids=()
for entry in "${targets[@]}"; do
    name=${entry%%:*}
    processes=${entry##*:}
    share=$(((runs + processes - 1) / processes))
    for ((p = 0; p < processes; p++)); do
        dir=$work/$name/$p
        mkdir -p "$dir/corpus" "$dir/artifacts"
        (cd "$dir" && exec "$build/fuzz/fuzz_$name" -runs="$share" -seed=$((p + 1)) \
            -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
            "$dir/corpus" "$top/fuzz/corpus/$name" >"$dir/log" 2>&1) &
        pids+=($!)
    done
done
echo "=== fuzz: ${#pids[@]} processes, $runs executions per target"
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done

printf '%-18s %12s %8s\n' target executions crashes
for entry in "${targets[@]}"; do
    name=${entry%%:*}
    executions=0
    for log in "$work/$name"/*/log; do
        n=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -1)
        executions=$((executions + ${n:-0}))
    done
    crashes=$(find "$work/$name" -path '*/artifacts/*' -type f | wc -l)
    printf '%-18s %12d %8d\n' "$name" "$executions" "$crashes"
    if [ "$crashes" -ne 0 ] || [ "$executions" -lt "$runs" ]; then status=1; fi
done
exit $status
