#!/usr/bin/env bash
# Sustained rate to one collector address, and the TIME_WAIT sockets it leaves.
#
# Runs `post_bench --sustained` in a network namespace of its own, with
# net.ipv4.tcp_tw_reuse=0 there (as towards any collector that is not on
# loopback), against an in-process collector that keeps each connection open
# after replying, as nginx does with HTTP/1.1.  Reports events/s, failed calls
# and the TIME_WAIT sockets of the namespace (ss -s), sampled during the run
# and at its end.  The namespace is deleted on every path.
#
# usage: bench/time_wait.sh [--threads N] [--seconds S] [--client library|normal-close]
#   --client normal-close: the same exchange with a normal close after the
#   reply, which leaves the connection in TIME_WAIT, for comparison.
# Environment: VELMORA_BENCH_BUILD_DIR (default build/release) is built with
# the release preset unless VELMORA_BENCH_NO_BUILD=1.  Needs root.
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

threads=8
duration=120
client=library
while (($#)); do
    case "$1" in
        --threads) threads=${2:?}; shift 2 ;;
        --seconds) duration=${2:?}; shift 2 ;;
        --client) client=${2:?}; shift 2 ;;
        -h|--help) sed -n '2,15s/^# \{0,1\}//p' "$script"; exit 0 ;;
        *) echo "time_wait.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ $threads =~ ^[0-9]+$ && $threads -ge 1 ]] || { echo "time_wait.sh: --threads must be a positive number" >&2; exit 2; }
[[ $duration =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "time_wait.sh: --seconds must be a number" >&2; exit 2; }
[[ $client == library || $client == normal-close ]] || { echo "time_wait.sh: --client is library or normal-close" >&2; exit 2; }

if [[ $(id -u) -ne 0 ]]; then
    echo "time_wait.sh: needs root (it creates a network namespace with 'ip netns add'); run it with sudo" >&2
    exit 1
fi
command -v ip >/dev/null && command -v ss >/dev/null || { echo "time_wait.sh: needs ip and ss (iproute2)" >&2; exit 1; }

build_dir=${VELMORA_BENCH_BUILD_DIR:-build/release}
if [[ ${VELMORA_BENCH_NO_BUILD:-0} != 1 ]]; then
    if [[ $build_dir == build/release ]]; then
        cmake --preset release >/dev/null
    else
        cmake --preset release -B "$build_dir" >/dev/null
    fi
    cmake --build "$build_dir" --target post_bench >/dev/null
fi
bench=$(realpath "$build_dir/bench/post_bench")

ns=velmora-tw-$$
sampler=
cleanup() {
    set +e
    if [[ -n $sampler ]]; then
        kill "$sampler" 2>/dev/null
        wait "$sampler" 2>/dev/null
    fi
    # Only this run's benchmark can live in the namespace.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns delete "$ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=0
in_ns() { ip netns exec "$ns" "$@"; }
timewait() { in_ns ss -s | sed -n 's/.*timewait \([0-9]*\).*/\1/p'; }

echo "namespace $ns: tcp_tw_reuse=$(in_ns sysctl -n net.ipv4.tcp_tw_reuse)," \
     "local ports $(in_ns sysctl -n net.ipv4.ip_local_port_range | tr '\t' '-')," \
     "$(nproc) CPUs"

# TIME_WAIT sockets every 5 s; the largest count is reported.
peak_file=$(mktemp)
trap 'rm -f "$peak_file"; cleanup' EXIT
(
    peak=0
    while sleep 5; do
        n=$(timewait) || exit 0
        ((n > peak)) && peak=$n && echo "$peak" >"$peak_file"
    done
) &
sampler=$!

# In the background, so that a signal to this script ends the run at once.
in_ns "$bench" --sustained --threads="$threads" --seconds="$duration" --client="$client" &
wait $!

echo "ss -s at the end of the run:"
in_ns ss -s | sed 's/^/  /'
end=$(timewait)
peak=$(cat "$peak_file" 2>/dev/null || true)
((${peak:-0} > end)) || peak=$end
echo "TIME_WAIT sockets  $end at the end, $peak at most during the run"
