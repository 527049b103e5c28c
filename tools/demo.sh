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

demo=demo
source tools/demo_common.sh

say "building the library for a collector on $listen (preset demo)"
cmake --preset demo
cmake --build --preset demo

say "starting velmora-collector on $listen"
echo "    (to watch the events live in a browser: $collector --ui, then open http://127.0.0.1:8081/)"
start_collector "$listen" --pretty --count 1

say "running $example: it reports one click event"
show_one_event "$example"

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
extra_cleanup=cleanup_dispatch
"$dispatch_example" >"$dispatch_log" 2>&1 &
dispatch_pid=$!
sleep 2
shown=$(wc -l <"$dispatch_log")
sed 's/^/    /' "$dispatch_log"

say "the collector is back: starting velmora-collector on $listen"
start_collector "$listen" --count 5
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
