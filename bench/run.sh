#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks: the tables and the
# goals on standard output, the JSON results in build/bench/.
#
# usage: bench/run.sh [benchmark options], e.g. --benchmark_filter=BM_Compress
#        or --benchmark_repetitions=1; they are passed to every binary.
# dispatch_bench runs each scenario once (one long run each, a 60 s outage
# among them: a few minutes in all).
# Environment: VELMORA_BENCH_BUILD_DIR (default build/release),
#              VELMORA_BENCH_OUT_DIR (default build/bench).
# The sustained-rate (TIME_WAIT) benchmark is bench/time_wait.sh: it needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${VELMORA_BENCH_BUILD_DIR:-build/release}
out_dir=${VELMORA_BENCH_OUT_DIR:-build/bench}

if [[ $build_dir == build/release ]]; then
    cmake --preset release
else
    cmake --preset release -B "$build_dir"
fi
cmake --build "$build_dir" --target compute_bench post_bench dispatch_bench exchange_bench
mkdir -p "$out_dir"

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
echo
echo "machine:  $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), Linux $(uname -r)"
echo "compiler: $("${compiler:-c++}" --version | head -n1), $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
echo

# Three repetitions: the table and the goals show their medians, the JSON
# files hold every repetition.  Options given to run.sh come last and win.
for b in compute post; do
    "$build_dir/bench/${b}_bench" --benchmark_repetitions=3 \
        --benchmark_out="$out_dir/$b.json" --benchmark_out_format=json "$@"
    echo
done
"$build_dir/bench/dispatch_bench" --outage-seconds=60 --forks=1000 \
    --benchmark_out="$out_dir/dispatch.json" --benchmark_out_format=json "$@"
echo
# One event loop against the synchronous exchange: at once, and with a
# collector that takes 50 ms per connection.
"$build_dir/bench/exchange_bench" --seconds=3 --json="$out_dir/exchange.json"
echo
"$build_dir/bench/exchange_bench" --seconds=3 --delay-ms=50 --in-flight=1,100,1000 --json="$out_dir/exchange_delay50.json"
echo
echo "JSON results: $out_dir/compute.json, $out_dir/post.json, $out_dir/dispatch.json, $out_dir/exchange*.json"
