#!/usr/bin/env bash
# The goals of velmora-collector's page (bench/ui_bench.mjs): builds the
# collector and collector_send in the release preset, then measures them in
# the system chromium (`bash tools/setup.sh browser` installs it) and, without
# a browser, against viewers that never read.  Without chromium, or with
# --without-browser, only the latter are measured.
#
# usage: bench/ui_bench.sh [--seconds S] [--without-browser]
#        (--seconds: default 10, the 1,000 events/s runs)
# Environment: VELMORA_BENCH_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${VELMORA_BENCH_BUILD_DIR:-build/release}
if [[ $build_dir == build/release ]]; then
    cmake --preset release >/dev/null
else
    cmake --preset release -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" --target velmora-collector collector_send >/dev/null

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), Linux $(uname -r)"
echo "browser: $(/usr/bin/chromium --version 2>/dev/null || echo 'chromium not found')"
exec node bench/ui_bench.mjs --collector "$build_dir/tools/collector/velmora-collector" \
    --send "$build_dir/tests/collector/collector_send" "$@"
