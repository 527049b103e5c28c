#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those missing.
#
#   tools/setup.sh library   build and install the libraries (cmake, a compiler, zlib, SQLite, c-ares)
#   tools/setup.sh dev       also the tests, the local collector and the benchmarks (default;
#                            libcurl for bench/peer_curl)
#   tools/setup.sh all       also clang for the fuzz targets
#   tools/setup.sh plot      matplotlib for bench/wan_plot.py (docs/wan.svg)
#   tools/setup.sh package   also dpkg-dev and file for make deb (CPack's shlibdeps)
#   tools/setup.sh browser   chromium and playwright-core (npm) for the local
#                            collector's page tests and benchmark
#
# Prints nothing when everything is installed.  As root it runs apt-get
# itself; otherwise through sudo when there is a terminal to ask for the
# password on (or sudo needs none); else it prints the command and exits 1.
set -euo pipefail

library=(cmake ninja-build g++ make pkgconf zlib1g-dev libsqlite3-dev libc-ares-dev libssl-dev openssl)
dev=(binutils libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libhttp-parser-dev libcurl4-openssl-dev
     libcli11-dev sqlite3 abigail-tools python3)
all=(clang libclang-rt-14-dev)
plot=(python3 python3-matplotlib)
package=(dpkg-dev file)
browser=(chromium)
# Node and npm from the distribution only where the machine has none (a
# machine may carry a newer Node that bundles npm).
command -v npm >/dev/null || browser+=(nodejs npm)
browser_dir=tests/collector/browser  # its package-lock.json pins playwright-core

case "${1:-dev}" in
    library) wanted=("${library[@]}") ;;
    dev) wanted=("${library[@]}" "${dev[@]}") ;;
    all) wanted=("${library[@]}" "${dev[@]}" "${all[@]}") ;;
    browser) wanted=("${browser[@]}") ;;
    plot) wanted=("${plot[@]}") ;;
    package) wanted=("${library[@]}" "${dev[@]}" "${package[@]}") ;;
    *) echo "usage: tools/setup.sh [library|dev|all|browser|plot|package]" >&2; exit 2 ;;
esac

# playwright-core into the test folder's node_modules, as the lock file pins
# it (it downloads no browser: the tests drive the system chromium).
npm_install() {
    [[ ${1:-dev} == browser ]] || return 0
    cd "$(dirname "$0")/.."
    local want have
    want=$(sed -n '/"node_modules\/playwright-core"/,/}/s/.*"version": "\(.*\)".*/\1/p' "$browser_dir/package-lock.json")
    have=$(sed -n 's/.*"version": "\(.*\)".*/\1/p' "$browser_dir/node_modules/playwright-core/package.json" 2>/dev/null || true)
    [[ -n $want && $want == "$have" ]] && return 0
    echo "setup: installing playwright-core $want into $browser_dir/node_modules" >&2
    npm ci --prefix "$browser_dir" --no-audit --no-fund --loglevel=error >/dev/null
}

# One dpkg-query for all of them; a package it does not know is missing too.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
    grep -qx "$p installed" <<<"$installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
    npm_install "${1:-dev}"
    exit 0
fi

command=(apt-get install -y --no-install-recommends "${missing[@]}")
if ((EUID == 0)); then
    sudo=()
elif command -v sudo >/dev/null && { [[ -t 0 ]] || sudo -n true 2>/dev/null; }; then
    sudo=(sudo)
else
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: install them as root, then run make again:" >&2
    echo "    apt-get update && ${command[*]}" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${command[@]}" -qq >/dev/null
npm_install "${1:-dev}"
