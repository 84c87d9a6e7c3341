# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the inner shells expand their own words
# The Debian unstable root that check-unstable.sh builds in, kept between
# runs in a cache folder; sourced by that check and by check-unstable-root.sh,
# which checks how the root is kept, never run. The caller is root, has
# sourced scripts/common.sh and has a skip function, which says why and exits
# with status 77.
#
# The root belongs to no one of this machine: a user namespace maps its ids
# 0 to 65535 onto the host's ids from unstable_ids on, which no account and
# no subordinate-id range holds, so root in the root is no one here. Each run
# sees the root as it was made, through an overlay whose upper layer is
# thrown away, and enters it in namespaces of its own (mount, pid, ipc), with
# /proc, /dev and /tmp of its own and none of the caller's environment.

unstable_ids=1879048192
unstable_id_count=65536
# The cache folder is the check's own if it holds this tag, a cache
# directory tag as backup tools know it, with this line in it.
unstable_tag_line="# The Debian unstable root of greetings' tests/debian/check-unstable.sh"

# unstable_private SCRIPT [ARG...]: runs the script again, unless this is
# that run, as the first process of a pid and a mount namespace of its own,
# so that no process it starts and no mount it makes outlives it, however
# it ends; skips, saying why, where it cannot: it could not enter a root.
unstable_private() {
    [ "$$" -eq 1 ] && [ "${GREETINGS_UNSTABLE_PRIVATE-}" = 1 ] && return
    unstable_why=$(unshare --mount --propagation private --pid --fork --kill-child --mount-proc true 2>&1) ||
        skip "cannot enter a Debian root here, for want of namespaces of its own: $unstable_why"
    GREETINGS_UNSTABLE_PRIVATE=1 exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
        sh "$@"
}

# unstable_former_cache CACHE: where CACHE holds just what an earlier
# version of this check kept there (its stamp "made" and a Debian root, and
# maybe a half-made one), removes it, so that the root is made again the new
# way, and is true.
unstable_former_cache() {
    [ -f "$1/made" ] && [ -f "$1/root/var/lib/dpkg/status" ] || return 1
    for unstable_entry in "$1"/* "$1"/.*; do
        case ${unstable_entry##*/} in
        . | .. | made | root | root.new) ;;
        *) [ ! -e "$unstable_entry" ] || return 1 ;;
        esac
    done
    rm -rf --one-file-system -- "$1/root" "$1/root.new" "$1/made" ||
        die "cannot remove the root that an earlier version of this check left in $1"
}

# unstable_claim CACHE: dies unless CACHE is this check's own cache folder,
# or a folder that can become one; sets unstable_cache to its physical path.
unstable_claim() {
    claim_cache "$1" "$unstable_tag_line" GREETINGS_UNSTABLE_CACHE unstable_former_cache
    # shellcheck disable=SC2154 # set by claim_cache, in scripts/common.sh
    unstable_cache=$claimed_cache
}

# unstable_lock: holds the cache's lock until the caller exits, waiting a
# while for a check that holds it; the processes it starts inherit it.
unstable_lock() {
    exec 9>>"$unstable_cache/lock"
    if ! flock --nonblock 9; then
        # shellcheck disable=SC2154 # set by the script that sources this file
        echo "$script_name: waiting for another check that uses $unstable_cache"
        flock --wait 900 9 || die "another check has used $unstable_cache for 15 minutes; try again later"
    fi
}

# unstable_ids_free: dies unless no account, group or subordinate-id range of
# this machine holds an id the root's are mapped onto.
unstable_ids_free() {
    unstable_last=$((unstable_ids + unstable_id_count - 1))
    for unstable_database in passwd group; do
        unstable_taken=$(getent "$unstable_database" | awk -F: -v first="$unstable_ids" -v last="$unstable_last" \
            '$3 >= first && $3 <= last { print $1 }' | head -n 1)
        [ -z "$unstable_taken" ] || die "$unstable_taken holds an id of the root's, $unstable_ids to $unstable_last"
    done
    for unstable_ranges in /etc/subuid /etc/subgid; do
        [ -f "$unstable_ranges" ] || continue
        unstable_taken=$(awk -F: -v first="$unstable_ids" -v last="$unstable_last" \
            '$2 <= last && $2 + $3 > first { print $1 }' "$unstable_ranges" | head -n 1)
        [ -z "$unstable_taken" ] || die "$unstable_ranges gives $unstable_taken ids of the root's, $unstable_ids to $unstable_last"
    done
}

# unstable_namespace: a user namespace where the root's ids are 0 to 65535,
# held by a process that lives as long as the caller; unshare(1) maps a range
# only through newuidmap, so root writes the maps itself.
unstable_namespace() {
    unshare --user sleep infinity 9>&- </dev/null &
    unstable_holder=$!
    unstable_tries=0
    while [ "$(readlink "/proc/$unstable_holder/ns/user" 2>/dev/null || echo gone)" = "$(readlink /proc/self/ns/user)" ]; do
        unstable_tries=$((unstable_tries + 1))
        [ "$unstable_tries" -lt 1000 ] || die "no user namespace of its own after 10 seconds"
        sleep 0.01
    done
    for unstable_map in uid_map gid_map; do
        printf '0 %s %s\n' "$unstable_ids" "$unstable_id_count" >"/proc/$unstable_holder/$unstable_map" ||
            die "cannot map the root's ids in a user namespace"
    done
}

# unstable_map COMMAND [ARG...]: runs the command in that user namespace as
# its root, with no environment but PATH.
unstable_map() {
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin nsenter --target "$unstable_holder" --user -- "$@" 9>&-
}

# unstable_make LOG MIRROR DSC [MMDEBSTRAP_OPTION...]: makes the root in
# CACHE/root from MIRROR's unstable suite, with lintian, autopkgtest, the
# packages DSC's source package builds with, and a user to build as. Made
# beside and renamed, so that a failed make leaves no half root.
unstable_make() {
    unstable_log=$1
    unstable_mirror=$2
    unstable_dsc=$3
    shift 3
    unstable_new=$unstable_cache/root.new
    rm -rf --one-file-system -- "$unstable_new" "$unstable_cache/tmp"
    mkdir -m 0700 -- "$unstable_cache/tmp"
    mkdir -- "$unstable_new"
    chown "$unstable_ids:$unstable_ids" "$unstable_new"
    : >"$unstable_log"
    # mmdebstrap writes the root as a tarball, unpacked where its owners are
    # the root's ids; the device files are made on entering.
    {
        TMPDIR=$unstable_cache/tmp GREETINGS_DSC=$unstable_dsc mmdebstrap --mode=unshare --variant=buildd \
            --include=lintian,autopkgtest "$@" \
            --customize-hook='cp "$GREETINGS_DSC" "$1/tmp/build.dsc" &&
                chroot "$1" apt-get --yes build-dep /tmp/build.dsc && rm "$1/tmp/build.dsc"' \
            --customize-hook='chroot "$1" useradd --create-home --shell /bin/sh builder' \
            unstable - "$unstable_mirror" 2>>"$unstable_log" 9>&- || echo failed >"$unstable_cache/tmp/failed"
    } | (cd "$unstable_new" && unstable_map tar --extract --numeric-owner --preserve-permissions \
        --exclude='./dev/*' --file=-) 2>>"$unstable_log" || echo failed >"$unstable_cache/tmp/failed"
    if [ -e "$unstable_cache/tmp/failed" ]; then
        cat "$unstable_log" >&2
        die "mmdebstrap could not make an unstable root"
    fi
    rm -rf --one-file-system -- "$unstable_cache/root" "$unstable_cache/tmp"
    mv -- "$unstable_new" "$unstable_cache/root"
}

# unstable_open: the root as this run sees it, an overlay on CACHE/root in
# CACHE/run.*, gone with the caller's mount namespace; what it writes there
# is removed when the caller exits, or by the next run if it was killed.
unstable_open() {
    unstable_run=$(mktemp -d "$unstable_cache/run.XXXXXX")
    trap 'umount "$unstable_run/root" 2>/dev/null; rm -rf --one-file-system -- "$unstable_run"' EXIT
    trap 'exit 1' HUP INT TERM
    mkdir -- "$unstable_run/upper" "$unstable_run/work" "$unstable_run/root"
    chown "$unstable_ids:$unstable_ids" "$unstable_run/upper"
    chmod 0755 "$unstable_run/upper"
    # Relative paths, as the options cannot quote a comma or a colon.
    (cd "$unstable_cache" && mount -t overlay overlay \
        -o "lowerdir=root,upperdir=${unstable_run##*/}/upper,workdir=${unstable_run##*/}/work" "$unstable_run/root")
}

# in_root COMMAND [ARG...]: runs the command in the opened root, as its root,
# from /, in namespaces of its own, with only PATH, HOME, LANG and TMPDIR set.
in_root() {
    (cd "$unstable_run/root" && unstable_map unshare --mount --pid --ipc --fork --kill-child sh -c '
        mount -t proc -o nosuid,nodev,noexec proc proc &&
            mount -t tmpfs -o nosuid,mode=0755 tmpfs dev &&
            for node in null zero full random urandom tty; do
                : >"dev/$node" && mount --bind "/dev/$node" "dev/$node" || exit 1
            done &&
            mkdir dev/pts dev/shm &&
            mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts dev/pts &&
            ln -s pts/ptmx dev/ptmx && ln -s /proc/self/fd dev/fd && ln -s /proc/self/fd/0 dev/stdin &&
            ln -s /proc/self/fd/1 dev/stdout && ln -s /proc/self/fd/2 dev/stderr &&
            mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs dev/shm &&
            mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs tmp &&
            exec chroot . env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
                HOME=/root LANG=C.UTF-8 TMPDIR=/tmp "$@"' sh "$@")
}

# as_builder SCRIPT: runs the shell script in the opened root as the user who
# builds there, from /, with only PATH, HOME, USER, LOGNAME, LANG and
# TMPDIR set.
as_builder() {
    in_root runuser -u builder -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/builder USER=builder \
        LOGNAME=builder LANG=C.UTF-8 TMPDIR=/tmp sh -c "$1"
}
