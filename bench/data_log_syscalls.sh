#!/usr/bin/env bash
# System calls per data-log record: xq_write_log_to_data against the naive
# form (three writes to an unbuffered stream and a position query). Counts
# each variant's calls under strace -c -f for N records and for none, in the
# benchmark's sandbox, and prints the difference per record.
#
#   bench/data_log_syscalls.sh BUILD_DIR/bench/bench_data_log [N]
set -euo pipefail
bench=${1:?usage: data_log_syscalls.sh path/to/bench_data_log [records]}
records=${2:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count VARIANT N: "name calls" lines for a run of N records. The sandbox's
# parent polls its /dev/log every 20 ms while the child runs: not counted.
count() {
    strace -f -c -o "$work/strace" "$bench" --records="$1:$2" >/dev/null
    awk 'NR > 2 && $NF != "total" && $NF != "poll" && $4 ~ /^[0-9]+$/ { print $NF, $4 }' \
        "$work/strace"
}

for variant in naive xq; do
    count "$variant" 0 >"$work/none"
    count "$variant" "$records" >"$work/some"
    echo "$variant: system calls per record"
    awk -v n="$records" '
        FNR == NR { base[$1] = $2; next }
        { extra = ($2 - base[$1]) / n; if (extra >= 0.01) { printf "  %-10s %.2f\n", $1, extra; sum += extra } }
        END { printf "  %-10s %.2f\n", "all", sum }' "$work/none" "$work/some"
done
