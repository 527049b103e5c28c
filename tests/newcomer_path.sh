#!/usr/bin/env bash
# The README's "Install, point, see your event" block, run as written: the
# commands after <!-- newcomer-path -->, then the five events the collector
# printed and the program's "delivered 5".
#
#   tests/newcomer_path.sh WORK_DIR
#       under WORK_DIR/prefix (PREFIX, PATH, PKG_CONFIG_PATH, LD_LIBRARY_PATH
#       set there) with the collector on a free loopback port in place of 8080
#   VELMORA_THROWAWAY_ROOT=1 tests/newcomer_path.sh WORK_DIR
#       exactly as written, into /usr/local (a fresh machine, e.g.
#       ../shared/tools/fresh-machine 'VELMORA_THROWAWAY_ROOT=1 bash tests/newcomer_path.sh /tmp/path')
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(realpath -m "${1:?usage: tests/newcomer_path.sh WORK_DIR}")
rm -rf "$work"
mkdir -p "$work"
fail() { echo "newcomer_path: $*" >&2; [[ -f $work/out.log ]] && tail -40 "$work/out.log" >&2; exit 1; }

block=$(awk '/^<!-- newcomer-path -->$/ {on=1; next} on && /^```sh$/ {inside=1; next} inside && /^```$/ {exit} inside {print}' README.md)
[[ -n $block ]] || fail "no block after <!-- newcomer-path --> in README.md"

checkout=$PWD
if [[ ${VELMORA_THROWAWAY_ROOT:-} != 1 ]]; then
    # A copy of the checkout (build trees left out), so that suites of other
    # build directories running at once each build their own ./dispatch_events.
    checkout=$work/checkout
    mkdir -p "$checkout"
    tar -C "$PWD" --exclude=./build --exclude=./.git -cf - . | tar -C "$checkout" -xf -
    prefix=$work/prefix
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    block=${block//127.0.0.1:8080/127.0.0.1:$port}
    block=${block//velmora-collector --pretty/velmora-collector --listen 127.0.0.1:$port --pretty}
    export PREFIX=$prefix INSTALL_BUILD=$work/install TOOLS_BUILD=$work/install-tools MAKEFLAGS=
    export PATH=$prefix/bin:$PATH PKG_CONFIG_PATH=$prefix/lib/pkgconfig LD_LIBRARY_PATH=$prefix/lib
fi

# The block in a shell of its own, in the checkout (or its copy); the collector it starts
# in the background is waited for (it exits after the fifth event), 30 s at
# most, then stopped.
cat >"$work/block.sh" <<SCRIPT
set -e
cd "$checkout"
$block
for _ in \$(seq 300); do jobs -r | grep -q . || exit 0; sleep 0.1; done
echo "the collector was still running 30 s later"
kill %1
exit 1
SCRIPT
# As written, the block builds ./dispatch_events in the checkout, as a
# reader's would: it goes once the block has run.
if [[ $checkout == "$PWD" ]]; then
    [[ -e dispatch_events ]] && fail "./dispatch_events exists already; the block would overwrite it"
    trap 'rm -f "$PWD/dispatch_events"' EXIT
fi
bash "$work/block.sh" >"$work/out.log" 2>&1 || fail "the block failed"
grep -q "^delivered 5, retried [0-9]*, pending 0$" "$work/out.log" || fail "dispatch_events did not deliver 5"
n=$(grep -c "^event tp=[1-5] forward_ip=\"203.0.113.7\"$" "$work/out.log" || true)
[[ $n == 5 ]] || fail "the collector printed $n events, not 5"
grep -q "problems: none" "$work/out.log" || fail "the collector found problems"
echo "newcomer_path: ok"
