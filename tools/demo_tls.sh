#!/usr/bin/env bash
# make demo-tls: one event inside verified TLS, on loopback only.  Makes a
# throw-away CA and a certificate for 127.0.0.1 in a temporary directory,
# builds the library for a TLS collector on 127.0.0.1:8443 trusting that CA
# (build/demo-tls), starts velmora-collector there with the certificate, runs
# the example program and shows the event as the collector decoded it.
set -euo pipefail
cd "$(dirname "$0")/.."

host=127.0.0.1
port=8443
listen=$host:$port
build=build/demo-tls
collector=$build/tools/collector/velmora-collector
example=$build/examples/report_event

say() { printf '\n==> %s\n' "$*"; }

pki=$(mktemp -d)
out=$(mktemp)
log=$(mktemp)
pid=
cleanup() {
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$pki"
    rm -f "$out" "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "demo-tls: $*" >&2
    if [[ -s $log ]]; then
        echo "demo-tls: velmora-collector said:" >&2
        sed 's/^/    /' "$log" >&2
    fi
    exit 1
}

command -v openssl >/dev/null || fail "the openssl program is missing (Debian's package openssl)"

say "making a throw-away CA and a certificate for $host in $pki"
# P-256 keys; the certificate carries the address the library is built for
# as an IP entry, which is what the library checks.
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=velmora demo CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
    -keyout "$pki/collector.key" -out "$pki/collector.csr" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:$host" >"$pki/collector.ext"
openssl x509 -req -in "$pki/collector.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 1 -extfile "$pki/collector.ext" -out "$pki/collector.pem" 2>/dev/null
openssl x509 -in "$pki/collector.pem" -noout -subject -ext subjectAltName | sed 's/^/    /'

say "building the library for a TLS collector on $listen, trusting that CA ($build)"
# The CA's path is built in, and it is new on every run: the configure step
# recompiles the library's endpoint only.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_COLLECTOR_TLS=ON -DVELMORA_TLS_CA="$pki/ca.pem" \
    -DVELMORA_COLLECTOR_HOST="$host" -DVELMORA_COLLECTOR_PORT="$port" >/dev/null
cmake --build "$build" --target velmora-collector report_event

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

say "starting velmora-collector on $listen with that certificate"
"$collector" --listen "$listen" --tls-cert "$pki/collector.pem" --tls-key "$pki/collector.key" \
    --pretty --count 1 >"$out" 2>"$log" &
pid=$!
listening() { grep -q 'listening on' "$log" || ! running; }
within 50 listening || true
if ! grep -q 'listening on' "$log"; then
    if grep -q 'Address already in use' "$log"; then
        fail "port $port on $host is taken by another program. Stop it (ss -ltnp 'sport = :$port' shows which) and run make demo-tls again."
    fi
    fail "velmora-collector did not start listening on $listen"
fi
sed 's/^/    /' "$log"

say "running $example: it reports one click event inside TLS"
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
