#!/bin/sh
# Runs a fuzz target under -jobs=2 and under -fork=2, in which libFuzzer
# starts processes of the same binary that run the inputs: each of them must
# run inputs, and the run must end well. A run that starts nothing and exits
# 0 fails here.
# Usage: check_processes.sh FUZZER WORK_DIR SEED_CORPUS
set -u
fuzzer=$1
work=$2
seeds=$3

fail() {
    echo "$1"
    for log in "$dir"/log "$dir"/fuzz-*.log; do
        [ -f "$log" ] && { echo "--- $log"; tail -5 "$log"; }
    done
    exit 1
}

for mode in jobs fork; do
    dir=$work/$mode
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    (cd "$dir" && exec "$fuzzer" -$mode=2 -runs=500 -seed=1 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$seeds" >"$dir/log" 2>&1)
    status=$?
    if grep -qs "private root: .*Operation not permitted" "$dir"/log "$dir"/fuzz-*.log &&
        [ "${CI:-}" != true ]; then
        echo "needs the privileges to make a private root"
        exit 77
    fi
    [ "$status" -eq 0 ] || fail "-$mode=2 exited with $status"
    if [ "$mode" = jobs ]; then
        for job in 0 1; do
            executed=$(sed -n 's/^stat::number_of_executed_units: //p' "$dir/fuzz-$job.log" 2>/dev/null)
            [ "${executed:-0}" -gt 0 ] || fail "job $job of -jobs=2 ran no input"
        done
    else
        executed=$(sed -n 's/^INFO: fuzzed for \([0-9]*\) iterations.*/\1/p' "$dir/log")
        [ "${executed:-0}" -gt 0 ] || fail "-fork=2 ran no input"
    fi
    echo "-$mode=2: inputs run"
done
