#!/usr/bin/env bash
# make soak: builds the dev preset and runs the soak at full size, 16 threads
# x 50,000 events by default.
#
#   VELMORA_SOAK_THREADS  threads (default 16)
#   VELMORA_SOAK_EVENTS   events per thread (default 50000)
#   VELMORA_SOAK_SECONDS  bound on the posting time (default 1800)
#   VELMORA_KILL_ROUNDS   kills of the spooled dispatcher's process (default 200)
#   SOAK_BUILD_DIR        build directory (default build/dev, the preset's own)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${SOAK_BUILD_DIR:-}
if [[ -z $build ]]; then
    cmake --preset dev
    cmake --build --preset dev
    build=build/dev
else
    cmake --preset dev -B "$build"
    cmake --build "$build"
fi

soak=$build/tests/soak/soak_tests
[[ -x $soak ]] || { echo "soak: $soak was not built (is tests/soak listed in tests/CMakeLists.txt?)" >&2; exit 1; }

export VELMORA_SOAK_THREADS=${VELMORA_SOAK_THREADS:-16}
export VELMORA_SOAK_EVENTS=${VELMORA_SOAK_EVENTS:-50000}
export VELMORA_SOAK_SECONDS=${VELMORA_SOAK_SECONDS:-1800}
"$soak"

# The spooled dispatcher killed with SIGKILL at random moments, restarted on
# the same spool each time: nothing reported accepted may be lost.
export VELMORA_KILL_ROUNDS=${VELMORA_KILL_ROUNDS:-200}
exec "$build/tests/dispatch/spooled_dispatcher_tests" --gtest_filter='*Sigkill*'
