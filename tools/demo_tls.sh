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

demo=demo-tls
source tools/demo_common.sh
pki=$(mktemp -d)
remove_pki() { rm -rf "$pki"; }
extra_cleanup=remove_pki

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

say "starting velmora-collector on $listen with that certificate"
start_collector "$listen" --tls-cert "$pki/collector.pem" --tls-key "$pki/collector.key" --pretty --count 1
sed 's/^/    /' "$log"

say "running $example: it reports one click event inside TLS"
show_one_event "$example"
