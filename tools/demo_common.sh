# Shared by tools/demo.sh and tools/demo_tls.sh (sourced; $demo names the make
# target, $collector the velmora-collector to run): a collector in the
# background, its output and log in temporary files, and what stops it.

say() { printf '\n==> %s\n' "$*"; }

out=$(mktemp)
log=$(mktemp)
pid=
extra_cleanup=:  # the name of a function of the script's own, run on exit too
cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -f "$out" "$log"
    $extra_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "$demo: $*" >&2
    if [[ -s $log ]]; then
        echo "$demo: velmora-collector said:" >&2
        sed 's/^/    /' "$log" >&2
    fi
    exit 1
}

# Is it still running?  (bash reaps an exited child and keeps its status for wait.)
running() { kill -0 "$pid" 2>/dev/null; }
listening() { grep -q 'listening on' "$log" || ! running; }
stopped() { ! running; }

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

# start_collector ADDR:PORT [OPTION...]: starts velmora-collector in the
# background and waits until it listens.
start_collector() {
    local listen=$1
    shift
    : >"$out"
    : >"$log"
    "$collector" --listen "$listen" "$@" >"$out" 2>"$log" &
    pid=$!
    within 50 listening || true
    if ! grep -q 'listening on' "$log"; then
        if grep -q 'Address already in use' "$log"; then
            fail "port ${listen##*:} on ${listen%:*} is taken by another program. Stop it (ss -ltnp 'sport = :${listen##*:}' shows which) and run make $demo again."
        fi
        fail "velmora-collector did not start listening on $listen"
    fi
}

# show_one_event EXAMPLE: runs the example program against a collector
# started with --count 1, waits for the collector to exit and prints the
# event as it decoded it.
show_one_event() {
    if ! "$1"; then
        fail "the example program could not deliver its event"
    fi
    within 50 stopped || fail "velmora-collector did not exit after the event"
    local status=0
    wait "$pid" || status=$?
    pid=
    ((status == 0)) || fail "velmora-collector exited with status $status"

    say "the event as velmora-collector decoded it"
    cat "$out"
    [[ -s $out ]] || fail "velmora-collector printed no event"
}
