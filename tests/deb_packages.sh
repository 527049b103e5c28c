#!/usr/bin/env bash
# make deb's packages: their names, Depends and files, then the pkg-config and
# find_package consumers built and run against them.
#
#   tests/deb_packages.sh WORK_DIR          extracts the packages under
#       WORK_DIR/root and builds against WORK_DIR/root/usr (nothing is
#       installed on this machine)
#   tests/deb_packages.sh WORK_DIR --apt    installs them with apt, builds
#       against /usr and purges them at the end; only in a throw-away root
#       (VELMORA_THROWAWAY_ROOT=1), e.g.
#       ../shared/tools/fresh-machine 'VELMORA_THROWAWAY_ROOT=1 bash tests/deb_packages.sh /tmp/deb --apt'
# The consumers send nothing (an empty event), so the packages' collector never matters.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(realpath -m "${1:?usage: tests/deb_packages.sh WORK_DIR [--apt]}")
mode=${2:-extract}
if [[ $mode == --apt && ${VELMORA_THROWAWAY_ROOT:-} != 1 ]]; then
    echo "deb_packages: --apt installs into /usr: only in a throw-away root (VELMORA_THROWAWAY_ROOT=1)" >&2
    exit 2
fi
fail() { echo "deb_packages: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

make --no-print-directory deb DEB_BUILD="$work/build" >"$work/make.log" 2>&1 || { tail -30 "$work/make.log"; fail "make deb failed"; }
version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -1)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb() { echo "$work/build/${1}_${version}_${arch}.deb"; }

# Package, what Depends must hold, a file it must carry.
checks=(
    "libvelmora1|libc6 libstdc++6 zlib1g|usr/lib/$multiarch/libvelmora.so.1"
    "libvelmora-dispatch2|libc6 libstdc++6 zlib1g libsqlite3-0|usr/lib/$multiarch/libvelmora-dispatch.so.2"
    "libvelmora-dev|libvelmora1 libvelmora-dispatch2 zlib1g-dev libsqlite3-dev|usr/include/velmora_dispatch.h"
    "velmora-tools|libc6 libhttp-parser2.9 libsqlite3-0|usr/bin/velmora-collector"
)
for c in "${checks[@]}"; do
    IFS='|' read -r name needs file <<<"$c"
    [[ -f $(deb "$name") ]] || fail "no $(basename "$(deb "$name")"); built: $(ls "$work/build"/*.deb 2>/dev/null)"
    depends=$(dpkg-deb -f "$(deb "$name")" Depends)
    for n in $needs; do
        [[ ", $depends," == *", $n "* || ", $depends," == *", $n,"* ]] || fail "$name: Depends lacks $n: $depends"
    done
    listing=$(dpkg-deb -c "$(deb "$name")")
    grep -q " \./$file\( \|$\)" <<<"$listing" || fail "$name does not carry /$file"
done
# The runtime packages pin the dev package's version exactly.
grep -q "libvelmora1 (= $version)" <<<"$(dpkg-deb -f "$(deb libvelmora-dev)" Depends)" || fail "libvelmora-dev does not pin libvelmora1 (= $version)"

if [[ $mode == --apt ]]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq "$work"/build/*.deb >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; fail "apt could not install the packages"; }
    trap 'apt-get purge -y -qq libvelmora1 libvelmora-dispatch2 libvelmora-dev velmora-tools >/dev/null 2>&1 || true' EXIT
    usr=/usr
    pkg_env=()
    run_env=()
else
    for d in "$work"/build/*.deb; do dpkg-deb -x "$d" "$work/root"; done
    usr=$work/root/usr
    # The .pc files name /usr: the sysroot puts the extracted tree in front.
    pkg_env=(PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_PATH="$usr/lib/$multiarch/pkgconfig")
    run_env=(LD_LIBRARY_PATH="$usr/lib/$multiarch")
fi

# The installed includedir is /usr/include (under the sysroot when extracted).
[[ $(env "${pkg_env[@]}" pkg-config --variable=includedir velmora) == "$usr/include" ]] ||
    fail "velmora.pc: includedir=$(env "${pkg_env[@]}" pkg-config --variable=includedir velmora)"
c++ -std=c++17 tests/consumers/consumer.cpp -o "$work/pkg_config_consumer" \
    $(env "${pkg_env[@]}" pkg-config --cflags --libs velmora-dispatch)
env "${run_env[@]}" "$work/pkg_config_consumer" >"$work/consumer.out" || fail "the pkg-config consumer failed: $(cat "$work/consumer.out")"
prefix_args=()
[[ $mode == --apt ]] || prefix_args=(-DCMAKE_PREFIX_PATH="$usr")
cmake -S tests/consumers/find_package -B "$work/find_package" "${prefix_args[@]}" >"$work/find_package.log" 2>&1 ||
    { cat "$work/find_package.log"; fail "find_package(velmora) failed"; }
cmake --build "$work/find_package" >>"$work/find_package.log" 2>&1 || { cat "$work/find_package.log"; fail "the find_package consumer did not build"; }
grep -q "collector=collector.velmora.io:80 tls=OFF static=OFF version=$version" "$work/find_package/package.txt" ||
    fail "the package says: $(cat "$work/find_package/package.txt")"
env "${run_env[@]}" "$work/find_package/consumer" >"$work/consumer.out" || fail "the find_package consumer failed: $(cat "$work/consumer.out")"
env "${run_env[@]}" "$usr/bin/velmora-collector" --help >/dev/null || fail "velmora-collector --help failed"
echo "deb_packages: $(ls "$work"/build/*.deb | xargs -n1 basename | tr '\n' ' ')ok ($mode)"
