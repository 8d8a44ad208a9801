#!/usr/bin/env bash
# The demonstration: builds the library and runs a C device process in a
# sandbox of its own, printing each output as its receiver got it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B out/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >out/demo.configure.log 2>&1 ||
    { cat out/demo.configure.log; exit 1; }
cmake --build out/demo -j "$(nproc)" --target xq_log_demo >out/demo.build.log 2>&1 ||
    { tail -40 out/demo.build.log; exit 1; }
exec out/demo/demo/xq_log_demo
