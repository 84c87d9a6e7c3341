# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# Shell functions that the project's scripts share; sourced, never run.
# Each that fails says so in one line, naming the script as $script_name.

# Every script that sources this file names itself in script_name, which
# die puts before its message, as a Unix tool does.
die() {
    # shellcheck disable=SC2154 # set by the script that sources this file
    echo "$script_name: $*" >&2
    exit 1
}

# quietly LOG COMMAND [ARG...]: runs the command with its output in LOG, and
# shows LOG on standard error only if it fails; returns the command's status.
quietly() {
    quietly_log=$1
    shift
    "$@" >"$quietly_log" 2>&1 || {
        quietly_status=$?
        cat "$quietly_log" >&2
        return "$quietly_status"
    }
}

# outdir_usable OUTDIR: dies unless OUTDIR is a folder this user can write
# into, or one that can be made in such a folder. Makes nothing.
outdir_usable() {
    if [ -e "$1" ] || [ -L "$1" ]; then
        if [ ! -d "$1" ] || [ ! -w "$1" ]; then
            die "$1 is not a folder it can write into"
        fi
    else
        outdir_parent=$(dirname -- "$1")
        if [ ! -d "$outdir_parent" ] || [ ! -w "$outdir_parent" ]; then
            die "cannot make $1: $outdir_parent is not a folder it can write into"
        fi
    fi
}

# deliver OUTDIR FILE...: puts the files into OUTDIR, made if need be, and
# prints their paths there. They are gathered beside OUTDIR first and moved
# in by rename, so that a failure leaves OUTDIR as it was.
deliver() {
    outdir_usable "$1"
    deliver_parent=$(CDPATH='' cd -- "$(dirname -- "$1")" && pwd)
    deliver_dir=$deliver_parent/$(basename -- "$1")
    deliver_stage=$(mktemp -d "$deliver_parent/.$script_name.XXXXXX")
    shift
    for deliver_file in "$@"; do
        cp -- "$deliver_file" "$deliver_stage/" || {
            rm -rf -- "$deliver_stage"
            die "cannot copy $deliver_file beside $deliver_dir"
        }
    done
    if [ -d "$deliver_dir" ]; then
        for deliver_file in "$@"; do
            mv -f -- "$deliver_stage/${deliver_file##*/}" "$deliver_dir/"
        done
        rmdir -- "$deliver_stage"
    else
        chmod "$(umask -S)" "$deliver_stage"
        mv -- "$deliver_stage" "$deliver_dir"
    fi
    for deliver_file in "$@"; do
        printf '%s\n' "$deliver_dir/${deliver_file##*/}"
    done
}

# The version that CMakeLists.txt, read from standard input, gives project().
project_version() {
    sed -n 's/^ *VERSION \([0-9][0-9.]*\)$/\1/p' | head -n 1
}

# Dies unless TOP is the top of a git checkout with a commit, which the
# source is made from.
require_checkout() {
    checkout_top=$(git -C "$1" rev-parse --show-toplevel 2>/dev/null || true)
    if [ "$checkout_top" != "$1" ] || ! git -C "$1" rev-parse --verify --quiet HEAD >/dev/null; then
        die "$1 is not a git checkout with a commit; the source is the last commit's"
    fi
}

# source_tarball TOP OUTPUT: the source of TOP's last commit as the release
# ships it, to OUTPUT: git archive under one top folder, greetings-VERSION,
# with modes 0644 and 0755 whatever the caller's umask or git's settings,
# and the commit's time; xz with one thread, so that it always cuts the same
# blocks. Leaves the version it read in source_version.
source_tarball() {
    require_checkout "$1"
    [ -z "$(git -C "$1" status --porcelain --untracked-files=no)" ] ||
        echo "$script_name: the work tree has uncommitted changes; the source is the last commit without them" >&2
    source_version=$(git -C "$1" show HEAD:CMakeLists.txt | project_version)
    [ -n "$source_version" ] || die "no VERSION in the last commit's CMakeLists.txt"
    git -C "$1" -c tar.umask=0022 archive --format=tar --prefix="greetings-$source_version/" HEAD |
        xz --threads=1 -6 --stdout >"$2"
}

# holds_the_dialogue COMMAND [ARG...]: true if the command, given the name
# abc on standard input, writes the whole dialogue for it, byte for byte,
# says nothing on standard error and exits 0.
holds_the_dialogue() {
    dialogue_said=$(printf 'abc\n' | "$@" 2>&1; echo "exit status $?")
    [ "$dialogue_said" = "Enter Your Name
hello world
greetings from abc
exit status 0" ]
}
