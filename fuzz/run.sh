#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target under ASan and UBSan for
# FUZZ_SECONDS seconds each.  New inputs that reach new coverage are merged
# into fuzz/corpus/<target>/ (a merge, so the corpus stays small); a crash
# stops with its reproducer left in <build>/fuzz-work/<target>/artifacts/.
# Prints executions per second and coverage (cov: edges, ft: features) per target.
#
#   FUZZ_SECONDS    seconds per target (default 60)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz, the preset's own)
#   FUZZ_TARGETS    space-separated names to run (default: every target)
#   FUZZ_MERGE      0: leave fuzz/corpus/ as it is (CI); default 1
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
only=${FUZZ_TARGETS:-}
merge=${FUZZ_MERGE:-1}

cmake --preset fuzz -B "$build"
cmake --build "$build"

# Abort at the first UBSan finding, so that libFuzzer keeps the input.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

list=$build/fuzz/fuzzers.txt
[[ -s $list ]] || { echo "no fuzz targets listed in $list" >&2; exit 1; }

summary=()
while IFS=$'\t' read -r name exe; do
    [[ -n $name ]] || continue
    if [[ -n $only && " $only " != *" $name "* ]]; then continue; fi
    corpus=fuzz/corpus/$name
    work=$build/fuzz-work/$name
    rm -rf "$work"
    mkdir -p "$work/new" "$work/artifacts"
    log=$work/fuzz.log
    echo "== $name: ${seconds}s (log: $log)"
    # New inputs go to the first directory; the committed corpus is only read.
    if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$work/artifacts/" "$work/new" "$corpus" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "$name: the fuzzer stopped on a fault; reproducer(s):" >&2
        ls -1 "$work/artifacts" >&2
        echo "after the fix, add the reproducer to fuzz/crashes/$name/ so that the tests replay it" >&2
        exit 1
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")

    before=$(find "$corpus" -maxdepth 1 -type f | wc -l)
    if [[ $merge != 0 ]]; then
        "$exe" -merge=1 "$corpus" "$work/new" >"$work/merge.log" 2>&1
    fi
    after=$(find "$corpus" -maxdepth 1 -type f | wc -l)
    summary+=("$(printf '%-16s %12s %10s %8s %8s %6s' "$name" "$execs" "$rate" "${cov:-?}" "${ft:-?}" "+$((after - before))")")
done <"$list"

echo
printf '%-16s %12s %10s %8s %8s %6s\n' target executions exec/s cov ft corpus
printf '%s\n' "${summary[@]}"
