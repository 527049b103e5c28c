#!/usr/bin/env bash
# The dispatcher across a link with a round trip (../shared/tools/slow-link,
# needs root): the goals at 50 and 200 ms, and the curve of delivered/s
# against offered/s for each round trip.  JSON lines in build/bench/wan.json;
# bench/wan_plot.py draws docs/wan.png from them.
#
# usage: bench/wan.sh [goals|curve|tls|peer|all] ; WAN_BENCH=path picks the binary,
#        WAN_LABEL names the runs (default: new), WAN_SECONDS the goal runs' length (30).
# tls: TLS beside plain, one worker; WAN_SYSCALLS=1 then counts each arm's
#        worker's system calls per event as peer does, at 500/s.
# peer: the dispatcher and bench/peer_curl (a libcurl multi client, built
#        when libcurl's headers are there; PEER_CURL=path picks it) at 2,000/s
#        for 10 s each, RTT 0 and 50 ms, and the ratio of their CPU per event.
#        WAN_SYSCALLS=1 then counts the system calls per event of each arm's
#        busiest thread (the dispatcher's worker, libcurl's loop) in a 5 s run
#        at 50 ms under perf trace -s (traced runs: their CPU is not compared).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
build_dir=${VELMORA_BENCH_BUILD_DIR:-build/release}
out=${VELMORA_BENCH_OUT_DIR:-build/bench}/wan.json
link=${SLOW_LINK:-../shared/tools/slow-link}
if [[ -z ${WAN_BENCH:-} && $what != tls ]]; then
    cmake --preset release >/dev/null
    targets=(wan_bench)
    [[ $what == peer && -z ${PEER_CURL:-} ]] && targets+=(peer_curl)
    cmake --build "$build_dir" --target "${targets[@]}"
    WAN_BENCH=$build_dir/bench/wan_bench
fi
label=${WAN_LABEL:-new}
secs=${WAN_SECONDS:-30}
mkdir -p "$(dirname "$out")"

# per_event TRACE EVENTS: from perf trace -s, the calls by name of the thread
# that made the most connect() calls, per event.
per_event() {
    awk -v events="$2" '/ \([0-9]+\), [0-9]+ events/ { t = $0 } $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ { n[t, $1] = $2; if ($1 == "connect") c[t] = $2 }
         END { for (k in c) if (c[k] > best) { best = c[k]; bt = k }
               for (k in n) { split(k, p, SUBSEP); if (p[1] == bt && p[2] != "futex" && n[k] >= 100) { printf "  %s %.2f", p[2], n[k] / events; all += n[k] } }
               printf "\n  all %.2f per event\n", all / events }' "$1"
}

far() {  # far RTT ARGS...: one run of wan_bench across a link of RTT ms
    local rtt=$1; shift
    "$link" --rtt "$rtt" -- "$WAN_BENCH" "$@" --rtt "$rtt" --label "${run_label:-$label}" --json "$out" | grep -v '^slow-link:' || true
}

if [[ $what == goals || $what == all ]]; then
    far 50 rate --rate 2000 --seconds "$secs"
    far 200 rate --rate 5000 --seconds "$secs"
    far 50 rate --rate 1000 --seconds 10
    far 50 max --seconds 10 --workers 1
    far 50 shutdown --in-flight 2000
    # The same dispatcher with no round trip, through the same link: the CPU reference.
    far 0 rate --rate 2000 --seconds 10
fi
if [[ $what == tls ]]; then
    # TLS beside plain, one worker (build/release-tls: VELMORA_COLLECTOR_TLS=ON,
    # VELMORA_BUILD_BENCH=ON; VELMORA_TLS_BENCH_BUILD_DIR picks another).
    tls_dir=${VELMORA_TLS_BENCH_BUILD_DIR:-build/release-tls}
    for arm in wan_tls_bench wan_bench; do
        WAN_BENCH=$tls_dir/bench/$arm
        run_label=$label-$arm far 50 rate --rate 2000 --seconds "$secs" --workers 1 --drain 10
        run_label=$label-$arm far 50 rate --rate 500 --seconds 20 --workers 1 --drain 10
        run_label=$label-$arm far 50 memory --in-flight 1000
    done
    WAN_BENCH=$tls_dir/bench/wan_tls_bench
    run_label=$label-psk-ke far 50 rate --rate 500 --seconds 20 --workers 1 --drain 10 --psk-ke 1
    run_label=$label-system-groups far 50 rate --rate 500 --seconds 20 --workers 1 --drain 10 --system-groups 1
    if [[ ${WAN_SYSCALLS:-0} == 1 ]]; then
        # Each arm's worker under perf trace -s, 5,000 events at 500/s (traced runs: their CPU is not compared).
        for arm in wan_tls_bench wan_bench; do
            trace=$(dirname "$out")/tls-syscalls-$arm.txt
            "$link" --rtt 50 -- perf trace -s -o "$trace" -- "$tls_dir/bench/$arm" rate --rate 500 --seconds 10 \
                --workers 1 --drain 10 --rtt 50 >/dev/null 2>&1 || true
            echo "system calls per event, RTT 50 ms, 500/s, the worker ($arm):"; per_event "$trace" 5000
        done
    fi
fi
if [[ $what == peer ]]; then
    peer=${PEER_CURL:-$(dirname "$WAN_BENCH")/peer_curl}
    if [[ ! -x $peer ]]; then
        echo "wan.sh peer: no $peer (it needs libcurl's headers: apt-get install libcurl4-openssl-dev)" >&2
        exit 1
    fi
    cpu_of() { sed -n 's/.*"cpu_us_per_event":\([0-9.]*\).*/\1/p' | tail -n1; }
    for rtt in 0 50; do
        line=$(run_label=$label-dispatcher far "$rtt" rate --rate 2000 --seconds 10)
        echo "$line"
        dispatcher=$(cpu_of <<<"$line")
        line=$("$link" --rtt "$rtt" -- "$peer" --rate 2000 --seconds 10 --rtt "$rtt" --label "$label-curl" \
            --json "$out" | grep -v '^slow-link:' || true)
        echo "$line"
        curl=$(cpu_of <<<"$line")
        awk -v r="$rtt" -v d="$dispatcher" -v c="$curl" 'BEGIN {
            printf "RTT %s ms, 2,000/s: CPU per event %s us (dispatcher) / %s us (libcurl multi) = %.2fx\n", r, d, c, (c > 0 ? d / c : 0) }'
    done
    if [[ ${WAN_SYSCALLS:-0} == 1 ]]; then
        trace=$(dirname "$out")/peer-syscalls
        "$link" --rtt 50 -- perf trace -s -o "$trace-dispatcher.txt" -- "$WAN_BENCH" rate --rate 2000 --seconds 5 --rtt 50 >/dev/null 2>&1 || true
        "$link" --rtt 50 -- perf trace -s -o "$trace-curl.txt" -- "$peer" --rate 2000 --seconds 5 --rtt 50 >/dev/null 2>&1 || true
        echo "system calls per event, RTT 50 ms, the dispatcher's worker:"; per_event "$trace-dispatcher.txt" 10000
        echo "system calls per event, RTT 50 ms, libcurl's loop:"; per_event "$trace-curl.txt" 10000
    fi
fi
if [[ $what == curve || $what == all ]]; then
    for rtt in 50 200; do
        for rate in 100 500 1000 2000 5000 10000; do
            run_label=$label-curve far "$rtt" rate --rate "$rate" --seconds 10 --drain 2
        done
    done
fi
echo "JSON lines: $out"
