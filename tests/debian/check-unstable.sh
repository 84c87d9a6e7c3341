#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the inner shells expand their own words
# Usage: check-unstable.sh STAGE
# The package and the upstream build on Debian unstable, where they will be
# built next, in a root that mmdebstrap makes from this machine's Debian
# mirror once and keeps in $GREETINGS_UNSTABLE_CACHE (by default
# /var/cache/greetings/unstable), renewed when a week old:
#   - the source package in STAGE/debs, as scripts/package made it, builds
#     there as a user who is not root, with its tests run by dh_auto_test;
#   - unstable's lintian finds no error or warning in what that build made;
#   - the package's autopkgtest passes there;
#   - the default preset builds there, and the whole suite passes against it.
# Skipped (status 77), saying why, where this does not run as root or the
# mirror has no unstable suite. Logs are kept in STAGE/unstable.
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
script_name=unstable
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
[ $# -eq 1 ] || {
    echo "usage: check-unstable.sh STAGE" >&2
    exit 2
}
stage=$1
skip() {
    echo "unstable: skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "making and entering a Debian root needs root"
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb  *\(\[[^]]*\]  *\)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/dists/unstable/Release", timeout=30)' \
    "$mirror" 2>/dev/null || skip "the mirror has no unstable suite"

cache=${GREETINGS_UNSTABLE_CACHE:-/var/cache/greetings/unstable}
root=$cache/root
logs=$stage/unstable
rm -rf "$logs"
mkdir -p "$logs" "$cache"

# The root: the build's packages, lintian and autopkgtest, and a user to build
# as. Made beside and renamed, so that a failed make leaves no half root.
# The stamp is the root's own age: its files carry their packages' dates.
stamp=$cache/made
if [ ! -d "$root" ] || [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mtime +7)" ]; then
    rm -rf "$root.new"
    quietly "$logs/mmdebstrap.log" mmdebstrap --variant=buildd \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --include=debhelper,clang,cmake,libc++-dev,libc++abi-dev,libgtest-dev,groff-base,lintian,autopkgtest \
        --customize-hook='chroot "$1" useradd --create-home builder' \
        unstable "$root.new" "$mirror" || die "mmdebstrap could not make an unstable root"
    rm -rf "$root"
    mv "$root.new" "$root"
    touch "$stamp"
fi
echo "unstable: a root of $(chroot "$root" dpkg-query -W -f='${Version}' base-files | sed 's/^/base-files /') in $root"

# Runs the words in the root, as root, with /proc, a terminal device and the
# build's folder in place; the mounts end with the command.
in_root() {
    unshare --mount --propagation private sh -c '
        root=$1
        shift
        mount -t proc proc "$root/proc" &&
            mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" &&
            mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx" &&
            mount -t tmpfs tmpfs "$root/tmp" &&
            exec chroot "$root" env TMPDIR=/tmp "$@"' sh "$root" "$@"
}
as_builder() {
    in_root runuser -u builder -- env HOME=/home/builder sh -c "$@"
}

work=/home/builder/check
rm -rf "$root$work"
mkdir -p "$root$work/package"
cp "$stage"/debs/*.dsc "$stage"/debs/*.orig.tar.* "$stage"/debs/*.debian.tar.* "$root$work/package/"
chroot "$root" chown -R builder:builder "$work"

echo "unstable: $(in_root sh -c 'dpkg-query -W -f="\${Package} \${Version}, " clang libc++-dev gcc cmake debhelper lintian libc6' | sed 's/, $//')"
quietly "$logs/package.log" as_builder 'cd ~/check/package && dpkg-source -x ./*.dsc source &&
    cd source && dpkg-buildpackage -us -uc' || die "the package does not build on unstable"
grep 'tests passed' "$logs/package.log"

# Everything lintian says is printed; an error or a warning fails the check.
status=0
as_builder 'lintian --pedantic -I -E --show-overrides --fail-on error,warning ~/check/package/*.changes' \
    >"$logs/lintian.log" 2>&1 || status=$?
sed 's/^/unstable: lintian: /' "$logs/lintian.log"
[ "$status" -eq 0 ] || die "unstable's lintian exited with $status"

quietly "$logs/autopkgtest.log" in_root sh -c 'cd /home/builder/check/package &&
    autopkgtest ./*.changes -- null' || die "the autopkgtest fails on unstable"
grep -E '^black-box +PASS' "$logs/autopkgtest.log"

quietly "$logs/default.log" as_builder 'cd ~/check && tar -xf package/*.orig.tar.* &&
    cd greetings-* && cmake --preset default -B build -DGREETINGS_TESTS=ON &&
    cmake --build build && ctest --test-dir build --output-on-failure --parallel "$(nproc)"' ||
    die "the default preset's suite fails on unstable"
grep 'tests passed' "$logs/default.log"
echo "unstable: the package builds and passes its tests, lintian and its autopkgtest; the default preset passes the suite"
