#!/usr/bin/env bash
# make demo: the road of one event, on loopback only.  Builds the library for
# a collector on 127.0.0.1:8080, starts velmora-collector there, runs the
# example program and shows the event as the collector decoded it.
set -euo pipefail
cd "$(dirname "$0")/.."

listen=127.0.0.1:8080
collector=build/demo/tools/collector/velmora-collector
example=build/demo/examples/report_event
dispatch_example=build/demo/examples/dispatch_events

say() { printf '\n==> %s\n' "$*"; }

say "building the library for a collector on $listen (preset demo)"
cmake --preset demo
cmake --build --preset demo

out=$(mktemp)
log=$(mktemp)
pid=
cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -f "$out" "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "demo: $*" >&2
    if [[ -s $log ]]; then
        echo "demo: velmora-collector said:" >&2
        sed 's/^/    /' "$log" >&2
    fi
    exit 1
}

# Is it still running?  (bash reaps an exited child and keeps its status for wait.)
running() { kill -0 "$pid" 2>/dev/null; }

# Waits up to $1 tenths of a second for the command that follows to succeed.
within() {
    local tenths=$1
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

say "starting velmora-collector on $listen"
echo "    (to watch the events live in a browser: $collector --ui, then open http://127.0.0.1:8081/)"
"$collector" --listen "$listen" --pretty --count 1 >"$out" 2>"$log" &
pid=$!
listening() { grep -q 'listening on' "$log" || ! running; }
within 50 listening || true
if ! grep -q 'listening on' "$log"; then
    if grep -q 'Address already in use' "$log"; then
        fail "port 8080 on 127.0.0.1 is taken by another program. Stop it (ss -ltnp 'sport = :8080' shows which) and run make demo again."
    fi
    fail "velmora-collector did not start listening on $listen"
fi

say "running $example: it reports one click event"
if ! "$example"; then
    fail "the example program could not deliver its event"
fi

# --count 1: the collector exits once the event is decoded and answered.
stopped() { ! running; }
within 50 stopped || fail "velmora-collector did not exit after the event"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "velmora-collector exited with status $status"

say "the event as velmora-collector decoded it"
cat "$out"
[[ -s $out ]] || fail "velmora-collector printed no event"

# The dispatcher: events submitted while the collector is down are held and
# retried, then delivered once it is back.
say "running $dispatch_example with no collector listening (an outage)"
dispatch_log=$(mktemp)
dispatch_pid=
cleanup_dispatch() {
    if [[ -n $dispatch_pid ]] && kill -0 "$dispatch_pid" 2>/dev/null; then
        kill "$dispatch_pid" 2>/dev/null || true
        wait "$dispatch_pid" 2>/dev/null || true
    fi
    rm -f "$dispatch_log"
}
trap 'cleanup_dispatch; cleanup' EXIT
"$dispatch_example" >"$dispatch_log" 2>&1 &
dispatch_pid=$!
sleep 2
shown=$(wc -l <"$dispatch_log")
sed 's/^/    /' "$dispatch_log"

say "the collector is back: starting velmora-collector on $listen"
: >"$out"
: >"$log"
"$collector" --listen "$listen" --count 5 >"$out" 2>"$log" &
pid=$!
within 50 listening || true
status=0
wait "$dispatch_pid" || status=$?
dispatch_pid=
tail -n +$((shown + 1)) "$dispatch_log" | sed 's/^/    /'
((status == 0)) || fail "the dispatcher did not deliver its events"
within 50 stopped || fail "velmora-collector did not exit after the events"
wait "$pid" || true
pid=
say "the events as velmora-collector received them (tp, currentUrl)"
sed -n 's/^{"tp":\([0-9]*\).*"currentUrl":"\([^"]*\)".*/    tp=\1 currentUrl=\2/p' "$out"
