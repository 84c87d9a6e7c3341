#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the inner shells expand their own words
# Usage: check-unstable.sh STAGE
# The package and the upstream build on Debian unstable, where they will be
# built next, in a root that mmdebstrap makes from this machine's Debian
# mirror, with the packages the source package builds with, and that is kept
# in $GREETINGS_UNSTABLE_CACHE (by default /var/cache/greetings/unstable),
# renewed when a week old or when they change:
#   - the source package in STAGE/debs, as scripts/package made it, builds
#     there as a user who is not root, with its tests run by dh_auto_test;
#   - unstable's lintian finds no error or warning in what that build made;
#   - the package's autopkgtest passes there;
#   - the default preset builds there, and the whole suite passes against it.
# tests/debian/unstable-root.sh says how the root is kept apart from the
# machine. Skipped (status 77), saying why, where this does not run as root,
# cannot make namespaces of its own (as in a chroot whose / is not a mount
# point) or the mirror has no unstable suite. Logs are kept in STAGE/unstable.
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
script_name=unstable
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
# shellcheck source=tests/debian/unstable-root.sh
. "$top/tests/debian/unstable-root.sh"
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
unstable_private "$0" "$@"

mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb  *\(\[[^]]*\]  *\)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
release=$(python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1] + "/dists/unstable/InRelease", timeout=30).read().decode())' \
    "$mirror" 2>/dev/null) || skip "the mirror has no unstable suite"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
release=$(printf '%s\n' "$release" | gpgv --keyring "$keyring" --output - - 2>/dev/null) ||
    die "the mirror's unstable InRelease is not signed by a key of $keyring"
# apt refuses a Release file past its Valid-Until, which guards against a
# mirror that replays old metadata. A mirror frozen at a date, as a snapshot
# is, serves one that has expired: only then, as its signed text says, is
# that guard turned off, for this root alone.
valid_until=$(printf '%s\n' "$release" | sed -n 's/^Valid-Until: //p')
expired=no
if [ -n "$valid_until" ] && [ "$(date -d "$valid_until" +%s)" -lt "$(date +%s)" ]; then
    expired=yes
    echo "unstable: the mirror's unstable Release expired on $valid_until; apt is told to accept it in the root"
fi

unstable_claim "${GREETINGS_UNSTABLE_CACHE:-/var/cache/greetings/unstable}"
unstable_lock
unstable_ids_free
# What a check killed before it could tidy up left.
rm -rf --one-file-system -- "$unstable_cache"/run.* "$unstable_cache/root.new" "$unstable_cache/tmp"
unstable_namespace
logs=$stage/unstable
rm -rf "$logs"
mkdir -p "$logs"

# What the root is made of; a root made of anything else, or a week ago, is
# made again.
set -- "$stage"/debs/*.dsc
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    die "no one source package in $stage/debs"
fi
dsc=$1
recipe="mirror: $mirror
ids: $unstable_ids
expired Release accepted: $expired
$(grep '^Build-Depends' "$dsc")"
made=$unstable_cache/made
if [ ! -d "$unstable_cache/root" ] || [ ! -f "$made" ] || [ "$(cat "$made")" != "$recipe" ] ||
    [ -n "$(find "$made" -mtime +7)" ]; then
    rm -f "$made"
    if [ "$expired" = yes ]; then
        set -- --aptopt='Acquire::Check-Valid-Until "false"'
    else
        set --
    fi
    unstable_make "$logs/mmdebstrap.log" "$mirror" "$dsc" "$@"
    printf '%s\n' "$recipe" >"$made.new"
    mv "$made.new" "$made"
fi

unstable_open
quietly "$logs/enter.log" in_root true || die "cannot enter the unstable root made in $unstable_cache/root"
versions=$(in_root sh -c 'dpkg-query -W -f="\${Package} \${Version}, " base-files clang libc++-dev gcc cmake \
    debhelper lintian libc6 2>/dev/null || true')
echo "unstable: a root made on $(date -r "$made" +%F) in $unstable_cache: ${versions%, }"

(cd "$stage/debs" && tar -cf "$unstable_run/package.tar" ./*.dsc ./*.orig.tar.* ./*.debian.tar.*)
as_builder 'mkdir -p ~/check/package && tar -xf - -C ~/check/package' <"$unstable_run/package.tar" ||
    die "cannot copy the source package into the root"
jobs=$(nproc)
quietly "$logs/package.log" as_builder "cd ~/check/package && dpkg-source -x ./*.dsc source &&
    cd source && DEB_BUILD_OPTIONS=parallel=$jobs dpkg-buildpackage -us -uc" ||
    die "the package does not build on unstable"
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

quietly "$logs/default.log" as_builder "cd ~/check && tar -xf package/*.orig.tar.* &&
    cd greetings-* && cmake --preset default -B build -DGREETINGS_TESTS=ON &&
    cmake --build build --parallel $jobs && ctest --test-dir build --output-on-failure --parallel $jobs" ||
    die "the default preset's suite fails on unstable"
grep 'tests passed' "$logs/default.log"
echo "unstable: the package builds and passes its tests, lintian and its autopkgtest; the default preset passes the suite"
