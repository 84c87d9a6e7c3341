# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# The Debian roots that check-architectures.sh cross-builds in, one for each
# architecture built for: this machine's Debian release, with that
# architecture added to the root's own dpkg and the package's build
# dependencies for it installed. Sourced by that check, never run; the
# caller is root and has sourced scripts/common.sh.
#
# A root is kept between runs as the tarball mmdebstrap wrote, in a cache
# folder that only root can enter, and unpacked afresh for each run into that
# folder, so that no run sees what an earlier one left in it and no other
# user reaches its world-writable folders. Commands run in it in namespaces
# of their own (mount, pid, ipc, network), with /proc and /tmp of their own
# and none of the caller's environment: nothing they mount outlives them, and
# they see neither the host's processes nor a network.

# The cache folder is the check's own if it holds this tag, a cache
# directory tag as backup tools know it, with this line in it.
arch_root_tag_line="# The Debian roots of greetings' tests/debian/check-architectures.sh"

# arch_root_claim CACHE: dies unless CACHE is this check's own cache folder,
# or one that can become one (new or empty); then it is one, open to root
# alone. Sets arch_root_cache to its physical path.
arch_root_claim() {
    [ ! -L "$1" ] || die "$1 is a symbolic link; name the folder itself in GREETINGS_ARCHITECTURES_CACHE"
    if [ ! -e "$1" ]; then
        mkdir -p -- "$(dirname -- "$1")"
        mkdir -m 0700 -- "$1"
    fi
    [ -d "$1" ] || die "$1 is not a folder"
    [ "$(stat -c %u -- "$1")" = 0 ] || die "$1 does not belong to root"
    arch_root_cache=$(CDPATH='' cd -P -- "$1" && pwd -P)
    arch_root_tag=$arch_root_cache/CACHEDIR.TAG
    if [ -f "$arch_root_tag" ] && [ ! -L "$arch_root_tag" ] && grep -qxF "$arch_root_tag_line" "$arch_root_tag"; then
        :
    elif [ -z "$(ls -A -- "$arch_root_cache")" ]; then
        printf 'Signature: 8a477f597d28d172789f06886806bc55\n%s\n' "$arch_root_tag_line" >"$arch_root_tag"
    else
        die "$1 holds files, but not the tag ($arch_root_tag) of this check's cache; empty or remove it, or name another folder in GREETINGS_ARCHITECTURES_CACHE"
    fi
    chmod 0700 -- "$arch_root_cache"
}

# arch_root_lock NAME: holds the lock of the root NAME until the caller
# exits, waiting a while for a check that holds it.
arch_root_lock() {
    exec 9>>"$arch_root_cache/$1.lock"
    if ! flock --nonblock 9; then
        # shellcheck disable=SC2154 # set by the script that sources this file
        echo "$script_name: waiting for another check that uses the root $1"
        flock --wait 1200 9 || die "another check has used the root $1 for 20 minutes; try again later"
    fi
}

# arch_root_make NAME LOG SUITE SOURCES [MMDEBSTRAP_OPTION...]: makes
# CACHE/NAME.tar with mmdebstrap from SUITE of SOURCES (a mirror, or a file of
# apt sources), unless one made within the week is there; written beside and
# renamed, so that a failed make leaves none. mmdebstrap runs in a mount
# namespace of its own, so that no mount of its outlives it.
arch_root_make() {
    arch_root_tarball=$arch_root_cache/$1.tar
    if [ -f "$arch_root_tarball" ] && [ -z "$(find "$arch_root_tarball" -mtime +7)" ]; then
        return 0
    fi
    arch_root_log=$2
    arch_root_suite=$3
    arch_root_sources=$4
    shift 4
    rm -f -- "$arch_root_tarball.new"
    unshare --mount --propagation private mmdebstrap --format=tar "$@" \
        "$arch_root_suite" "$arch_root_tarball.new" "$arch_root_sources" >"$arch_root_log" 2>&1 9>&- || {
        cat "$arch_root_log" >&2
        rm -f -- "$arch_root_tarball.new"
        die "mmdebstrap could not make the root ${arch_root_tarball##*/}"
    }
    mv -f -- "$arch_root_tarball.new" "$arch_root_tarball"
}

# arch_root_open NAME: unpacks CACHE/NAME.tar into a fresh folder, removed
# when the caller exits, or by the next run of NAME if this one was killed.
# Sets arch_root to it.
arch_root_open() {
    rm -rf --one-file-system -- "$arch_root_cache/run-$1".*
    arch_root=$(mktemp -d "$arch_root_cache/run-$1.XXXXXX")
    trap 'rm -rf --one-file-system -- "$arch_root"' EXIT
    trap 'exit 1' HUP INT TERM
    tar --extract --numeric-owner --preserve-permissions --file="$arch_root_cache/$1.tar" -C "$arch_root" ||
        die "cannot unpack the root $1"
}

# in_arch_root COMMAND [ARG...]: runs the command in the opened root, as its
# root, from /, with only PATH, HOME, LANG and TMPDIR set.
# shellcheck disable=SC2016 # the inner shell expands its own words
in_arch_root() {
    (cd "$arch_root" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        unshare --mount --propagation private --pid --ipc --net --fork --kill-child sh -c '
        mount -t proc -o nosuid,nodev,noexec proc proc &&
            mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts dev/pts &&
            mount --bind dev/pts/ptmx dev/ptmx &&
            mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs dev/shm &&
            mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs tmp &&
            exec chroot . env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
                HOME=/root LANG=C.UTF-8 TMPDIR=/tmp "$@"' sh "$@" 9>&-)
}
