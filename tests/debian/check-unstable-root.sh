#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the inner shells expand their own words
# Usage: check-unstable-root.sh ASPECT STAGE
# How check-unstable.sh keeps its Debian unstable root, one aspect per call;
# each runs as root, and skips (status 77), saying why, where it cannot:
#   cache         it removes nothing from, and makes nothing in, a cache folder
#                 that is not its own (one holding files but not its tag, a
#                 symbolic link, another user's, one whose tag is a symbolic
#                 link or another program's, one in a folder anyone can
#                 write to), and says so in one line
#   cannot-enter  where it cannot make the namespaces it enters the root in,
#                 in a chroot whose / is not a mount point, it skips, saying
#                 that it cannot enter a root, not that the package fails to
#                 build
#   lock          while another check holds the cache, it waits, says so,
#                 and touches nothing
#   killed        killed as ctest's timeout kills (SIGKILL), while mmdebstrap
#                 makes a root in a new cache and while the package builds in
#                 the cached root of $GREETINGS_UNSTABLE_CACHE, it leaves no
#                 process, no mount in the host's table and no lock, and the
#                 cached root as it was made
#   inside        in the cached root: no user of this machine, made for the
#                 check with useradd, can reach the cache or store a file in
#                 the root's world-writable folders; no file of the root and
#                 no process run there, as root or as the build user, is an
#                 account's of this machine; the processes there see none of
#                 the caller's environment and no process outside the root;
#                 what one run writes there, in the build user's home or in
#                 apt's sources as root, the next run does not see
# STAGE is the packages' stage, as check-package.sh makes it, for killed and
# inside; the other aspects use a scratch one.
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
[ $# -eq 2 ] || {
    echo "usage: check-unstable-root.sh ASPECT STAGE" >&2
    exit 2
}
aspect=$1
stage=$2
script_name=unstable_$aspect
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
# shellcheck source=tests/debian/unstable-root.sh
. "$top/tests/debian/unstable-root.sh"
check=$top/tests/debian/check-unstable.sh
cache=${GREETINGS_UNSTABLE_CACHE:-/var/cache/greetings/unstable}
skip() {
    echo "$script_name: skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the unstable check runs as root only"
if [ "$aspect" = inside ]; then
    [ -d "$cache/root" ] || skip "no cached root in $cache; the unstable check makes it"
    # It opens the root as the check does, in namespaces of its own.
    unstable_private "$0" "$@"
fi

scratch=$(mktemp -d)
probe=
cleanup() {
    [ -z "$probe" ] || userdel "$probe" 2>/dev/null || true
    rm -rf --one-file-system -- "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# A user of this machine, made for the check and removed after it; and
# before, the ones that checks killed an hour ago or more could not remove.
make_probe() {
    getent passwd | awk -F: -v now="$(date +%s)" '$1 ~ /^greetings-probe-/ &&
        $5 ~ /^greetings check, made at [0-9]+$/ { split($5, words, " "); if (now - words[5] > 3600) print $1 }' |
        while IFS= read -r stale; do userdel "$stale"; done
    probe=greetings-probe-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
    useradd --system --no-create-home --user-group --shell /usr/sbin/nologin \
        --comment "greetings check, made at $(date +%s)" "$probe" ||
        die "useradd cannot make a user to try the root with"
}

# Waits up to SECONDS for the shell test in WORDS to hold; false if it never does.
await() {
    await_left=$1
    shift
    until eval "$*"; do
        await_left=$((await_left - 1))
        [ "$await_left" -gt 0 ] || return 1
        sleep 1
    done
}

# What the check ran and left running, with CACHE: a process of the root's
# ids, one whose root or working folder is in CACHE, one named with CACHE,
# or the check itself.
left_running() {
    for process in /proc/[0-9]*; do
        uid=$(stat -c %u "$process" 2>/dev/null) || continue
        where="$(readlink "$process/root" 2>/dev/null || true) $(readlink "$process/cwd" 2>/dev/null || true)"
        args=$(tr '\0' ' ' 2>/dev/null <"$process/cmdline") || continue
        if [ "$uid" -ge "$unstable_ids" ] && [ "$uid" -lt $((unstable_ids + unstable_id_count)) ]; then
            :
        else
            case " $where $args" in
            *" $1"* | *"/check-unstable.sh $stage"*) ;;
            *) continue ;;
            esac
        fi
        printf '%s %s; ' "${process#/proc/}" "$args"
    done
}

# Mounts in this mount namespace, the host's, at or below FOLDER.
mounted_below() {
    awk '{ print $5 }' /proc/self/mountinfo | while IFS= read -r point; do
        point=$(printf '%b' "$(printf '%s' "$point" | sed 's/\\\([0-7][0-7][0-7]\)/\\0\1/g')")
        case $point in "$1" | "$1"/*) printf '%s\n' "$point" ;; esac
    done
}

case $aspect in
cache)
    mkdir "$scratch/stage"
    make_probe
    # Each case: a name, and how to make its cache folder, FOLDER, in a
    # scratch folder that holds nothing else.
    cases='a folder of files without the tag|mkdir "$1" && mkdir "$1/root" && : >"$1/root/kept"
a symbolic link to a cache folder|mkdir "$1.real" && tag "$1.real" && ln -s "$1.real" "$1"
a cache folder of another user|mkdir "$1" && tag "$1" && chown -R "$probe:" "$1"
a tag that is a symbolic link|mkdir "$1" && tag "$1.tag" && mv "$1.tag/CACHEDIR.TAG" "$1/real.tag" && ln -s real.tag "$1/CACHEDIR.TAG"
a cache directory tag of another program|mkdir "$1" && printf "Signature: 8a477f597d28d172789f06886806bc55\n" >"$1/CACHEDIR.TAG"
a cache folder in a folder anyone can write to|chmod 0777 "${1%/*}" && mkdir "$1" && tag "$1"'
    tag() {
        mkdir -p "$1"
        printf 'Signature: 8a477f597d28d172789f06886806bc55\n%s\n' "$unstable_tag_line" >"$1/CACHEDIR.TAG"
    }
    failures=0
    number=0
    while IFS='|' read -r name make; do
        number=$((number + 1))
        folder=$scratch/case$number/cache
        mkdir "${folder%/*}"
        (set -- "$folder" && eval "$make") || die "cannot make $name"
        before=$(cd "${folder%/*}" && find . -printf '%M %u %p\n' | LC_ALL=C sort)
        status=0
        GREETINGS_UNSTABLE_CACHE=$folder sh "$check" "$scratch/stage" >"$scratch/said" 2>&1 || status=$?
        [ "$status" -ne 77 ] || skip "$(cat "$scratch/said")"
        after=$(cd "${folder%/*}" && find . -printf '%M %u %p\n' | LC_ALL=C sort)
        said=$(cat "$scratch/said")
        if [ "$status" -eq 1 ] && [ "$before" = "$after" ] && [ "$(printf '%s\n' "$said" | grep -c .)" -le 2 ] &&
            printf '%s\n' "$said" | tail -n 1 | grep -q "^unstable: .*$folder"; then
            echo "cache: $name: $(printf '%s\n' "$said" | tail -n 1)"
        else
            echo "cache: $name: exit status $status, and it said:" >&2
            printf '%s\n' "$said" >&2
            [ "$before" = "$after" ] || printf 'the folder held:\n%s\nand now holds, among others:\n%s\n' \
                "$before" "$(printf '%s\n' "$after" | head -n 10)" >&2
            failures=$((failures + 1))
        fi
    done <<EOF
$cases
EOF
    [ "$failures" -eq 0 ] || die "$failures of $number cache folders that are not the check's own were not refused"
    ;;

cannot-enter)
    # A chroot whose / is a plain folder, holding the machine's own.
    mkdir "$scratch/chroot" "$scratch/stage"
    status=0
    unshare --mount --propagation private sh -c '
        chroot=$1
        for entry in /*; do
            name=${entry#/}
            if [ -L "$entry" ]; then
                cp -P "$entry" "$chroot/$name"
            elif [ -d "$entry" ]; then
                mkdir "$chroot/$name" && mount --rbind "$entry" "$chroot/$name" || exit 1
            fi
        done
        exec chroot "$chroot" sh "$2" "$3"' sh "$scratch/chroot" "$check" "$scratch/stage" >"$scratch/said" 2>&1 ||
        status=$?
    said=$(cat "$scratch/said")
    if [ "$status" -ne 77 ] || ! printf '%s\n' "$said" | grep -q '^unstable: skipped: cannot enter a Debian root here' ||
        printf '%s\n' "$said" | grep -qE '^unstable: *$|does not build'; then
        printf '%s\n' "$said" >&2
        die "in a chroot whose / is not a mount point, the check ended with $status and said the above"
    fi
    echo "cannot-enter: $said"
    ;;

lock)
    mkdir "$scratch/stage"
    (unstable_claim "$scratch/cache") || die "cannot make a cache folder"
    exec 8>>"$scratch/cache/lock"
    flock --nonblock 8 || die "cannot lock $scratch/cache"
    before=$(ls -A "$scratch/cache")
    GREETINGS_UNSTABLE_CACHE=$scratch/cache sh "$check" "$scratch/stage" >"$scratch/said" 2>&1 8>&- &
    waiting=$!
    if ! await 60 'grep -q "^unstable: waiting for another check that uses $scratch/cache\$" "$scratch/said"'; then
        kill -KILL "$waiting" 2>/dev/null || true
        ! grep -q '^unstable: skipped: ' "$scratch/said" || skip "$(cat "$scratch/said")"
        cat "$scratch/said" >&2
        die "a second check on a cache in use did not say that it waits for it within a minute"
    fi
    sleep 2
    kill -0 "$waiting" 2>/dev/null || die "a second check on a cache in use ended instead of waiting"
    [ "$(ls -A "$scratch/cache")" = "$before" ] || die "a second check on a cache in use changed it"
    kill -KILL "$waiting"
    wait "$waiting" 2>/dev/null || true
    echo "lock: $(grep waiting "$scratch/said")"
    ;;

killed)
    # killed_at WHEN CACHE TEST: starts the check on CACHE, kills it once the
    # shell test holds, and says what it left.
    killed_at() {
        killed_cache=$2
        rm -rf "$stage/unstable"
        started=$(date +%s)
        GREETINGS_UNSTABLE_CACHE=$killed_cache sh "$check" "$stage" >"$scratch/said" 2>&1 &
        running=$!
        if ! await 1200 "$3 || ! kill -0 $running 2>/dev/null"; then
            kill -KILL "$running"
            die "the check did not get $1 within 20 minutes"
        fi
        if ! kill -KILL "$running" 2>/dev/null; then
            wait "$running" && status=0 || status=$?
            [ "$status" -ne 77 ] || skip "$(cat "$scratch/said")"
            cat "$scratch/said" >&2
            die "the check ended with $status before it got $1"
        fi
        wait "$running" 2>/dev/null || true
        echo "killed: killed the check $1, $(($(date +%s) - started)) seconds after it started"
        # The kernel ends what ran in the check's namespaces; give it time.
        await 5 '[ -z "$(left_running "$killed_cache")" ]' ||
            die "killed $1, the check left running: $(left_running "$killed_cache")"
        [ -z "$(mounted_below "$killed_cache")" ] ||
            die "killed $1, the check left mounted: $(mounted_below "$killed_cache")"
        await 10 'flock --nonblock "$killed_cache/lock" true' || die "killed $1, the check left $killed_cache locked"
    }
    # Once apt is unpacked in the root being made, mmdebstrap installs
    # packages there, with the machine's /proc, /sys and /dev mounted in it.
    killed_at "while mmdebstrap makes a root" "$scratch/cache" \
        '[ -n "$(find "$scratch/cache" -path "*/usr/bin/apt-get" 2>/dev/null | head -n 1)" ]'
    rm -rf --one-file-system -- "$scratch/cache" || die "cannot remove the cache the killed check was making"
    killed_at "while the package builds" "$cache" 'grep -qs "^dpkg-buildpackage: info: source package" "$stage/unstable/package.log"'
    changed=$(find "$cache/root" -newer "$cache/made" | head -n 5)
    [ -z "$changed" ] || die "killed while the package builds, the check changed the cached root: $changed"
    echo "killed: no process, mount or lock left, and the cached root in $cache as it was made"
    ;;

inside)
    unstable_claim "$cache"
    unstable_lock
    make_probe
    unstable_namespace
    root=$unstable_cache/root
    if runuser -u "$probe" -- ls "$unstable_cache" >/dev/null 2>&1; then
        die "$probe, a user of this machine, can list $unstable_cache"
    fi
    stored=$(find "$root" -xdev -type d -perm -0002 | while IFS= read -r folder; do
        if runuser -u "$probe" -- touch "$folder/$probe" 2>/dev/null; then
            printf '%s ' "$folder"
            rm -f "$folder/$probe"
        fi
    done)
    [ -z "$stored" ] || die "$probe, a user of this machine, can store files in the root's $stored"
    owned=$(find "$root" -xdev \( ! -nouser -o ! -nogroup \) -printf '%u:%g %p\n' | head -n 5)
    [ -z "$owned" ] || die "files of the root belong to accounts of this machine: $owned"

    # The host's id of an id of the root's, as a process there reads it.
    host_id='id=$(id -u); awk -v id="$id" "\$1 <= id && id < \$1 + \$3 { print \$2 + id - \$1 }" /proc/self/uid_map'
    # What the processes there see: their ids, their environment, and this
    # check, which runs outside the root, among the processes.
    seen='echo "host uid: $('"$host_id"')"
        echo "environment: $(env | sed "s/=.*//" | LC_ALL=C sort | tr "\n" " ")"
        grep -l check-unstable-roo[t] /proc/[0-9]*/cmdline 2>/dev/null | sed "s/^/outside: /" || true'
    export GREETINGS_CALLERS_SECRET=seen
    (
        unstable_open
        in_root sh -c "$seen" >"$scratch/root.seen"
        as_builder "$seen" >"$scratch/builder.seen"
        in_root sh -c 'printf "deb [trusted=yes] file:/srv/probe ./\n" >/etc/apt/sources.list.d/probe.list &&
            printf "Package: *\nPin: origin \"\"\nPin-Priority: 1002\n" >/etc/apt/preferences.d/probe'
        as_builder 'mkdir -p ~/.config/dpkg && echo "hook-source = touch /tmp/probe" >~/.config/dpkg/buildpackage.conf'
    ) || die "cannot enter the root in $unstable_cache"
    (
        unstable_open
        in_root sh -c 'ls /etc/apt/sources.list.d/probe.list /etc/apt/preferences.d/probe 2>/dev/null || true'
        as_builder 'ls ~/.config/dpkg/buildpackage.conf 2>/dev/null || true'
    ) >"$scratch/next.seen" || die "cannot enter the root in $unstable_cache a second time"
    for who in root builder; do
        case $who in
        root) allowed="HOME LANG PATH PWD TMPDIR" ;;
        builder) allowed="HOME LANG LOGNAME PATH PWD TMPDIR USER" ;;
        esac
        uid=$(sed -n 's/^host uid: //p' "$scratch/$who.seen")
        [ -n "$uid" ] || die "$who in the root has no id on this machine: $(cat "$scratch/$who.seen")"
        account=$(getent passwd "$uid" | cut -d: -f1)
        [ -z "$account" ] || die "$who in the root is $account on this machine"
        environment=$(sed -n 's/^environment: //p' "$scratch/$who.seen")
        for name in $environment; do
            case " $allowed " in
            *" $name "*) ;;
            *) die "$who in the root sees $name of the caller's environment" ;;
            esac
        done
        ! grep '^outside: ' "$scratch/$who.seen" >&2 || die "$who in the root sees the check that runs it"
        echo "inside: $who is uid $uid here, which no account holds; it sees only ${environment% }"
    done
    [ ! -s "$scratch/next.seen" ] || die "the next run in the root sees what the last one wrote: $(cat "$scratch/next.seen")"
    echo "inside: $probe, a user of this machine, cannot reach $unstable_cache; no file of the root is an account's here;"
    echo "inside: a new run sees neither an apt source and pin, nor a build hook in the build user's home, of the last"
    ;;

*)
    die "no such aspect"
    ;;
esac
