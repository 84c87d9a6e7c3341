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

# claim_cache FOLDER TAG_LINE SETTING [FORMER]: dies unless FOLDER is the
# cache folder whose CACHEDIR.TAG holds TAG_LINE, or one that can become one:
# new, empty, or one that the command FORMER, given its path, says an
# earlier layout of the same cache left and clears. Then it is one, open to
# this user alone. SETTING names the variable that chooses another folder,
# for the messages. Sets claimed_cache to its physical path.
claim_cache() {
    [ ! -L "$1" ] || die "$1 is a symbolic link; name the folder itself in $3"
    if [ ! -e "$1" ]; then
        mkdir -p -- "$(dirname -- "$1")"
        mkdir -m 0700 -- "$1"
    fi
    [ -d "$1" ] || die "$1 is not a folder"
    [ "$(stat -c %u -- "$1")" = "$(id -u)" ] || die "$1 belongs to another user"
    claimed_cache=$(CDPATH='' cd -P -- "$1" && pwd -P)
    # Anyone could swap a folder whose parent anyone can write to, unless
    # the parent is sticky.
    [ -z "$(find "$(dirname -- "$claimed_cache")" -maxdepth 0 -perm -0002 ! -perm -1000)" ] ||
        die "$1 is in a folder that any user can write to"
    claimed_tag=$claimed_cache/CACHEDIR.TAG
    if [ -f "$claimed_tag" ] && [ ! -L "$claimed_tag" ] &&
        [ "$(stat -c %u -- "$claimed_tag")" = "$(id -u)" ] && grep -qxF "$2" "$claimed_tag"; then
        :
    elif [ -z "$(ls -A -- "$claimed_cache")" ] || { [ -n "${4-}" ] && "$4" "$claimed_cache"; }; then
        printf 'Signature: 8a477f597d28d172789f06886806bc55\n%s\n' "$2" >"$claimed_tag"
    else
        die "$1 holds files, but not the tag ($claimed_tag) of this check's cache; empty or remove it, or name another folder in $3"
    fi
    chmod 0700 -- "$claimed_cache"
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

# outdir_usable OUTDIR [NAME...]: dies unless OUTDIR is a folder this user
# can write into, or one that can be made in such a folder, and unless each
# OUTDIR/NAME that exists already is a file that can be replaced. Makes
# nothing.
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
    outdir_path=$1
    shift
    for outdir_name in "$@"; do
        if { [ -e "$outdir_path/$outdir_name" ] || [ -L "$outdir_path/$outdir_name" ]; } &&
            { [ ! -f "$outdir_path/$outdir_name" ] || [ -L "$outdir_path/$outdir_name" ]; }; then
            die "cannot write $outdir_path/$outdir_name: something that is not a file is in its place"
        fi
    done
}

# require_writable COMMAND PATH...: dies, naming the first PATH that exists
# but that this user may not write, and its owner, as one that another user
# built cannot be built into (CMake would stop deep inside it).
require_writable() {
    writable_command=$1
    shift
    for writable_path in "$@"; do
        if [ -e "$writable_path" ] && [ ! -w "$writable_path" ]; then
            die "cannot write $writable_path, which belongs to $(stat -c %U -- "$writable_path"): run $writable_command as that user, or in a clone of your own"
        fi
    done
}

# deliver OUTDIR FILE...: puts the files into OUTDIR, made if need be, and
# prints their paths there. They are gathered in a hidden folder inside
# OUTDIR, or beside it where it is still to be made, and moved into place
# by rename, so that a failure leaves OUTDIR as it was. The files' own names
# hold no blank: they are the ones this project gives what it makes.
deliver() {
    deliver_dir=$1
    shift
    deliver_names=
    for deliver_file in "$@"; do
        deliver_names="$deliver_names ${deliver_file##*/}"
    done
    # shellcheck disable=SC2086 # the names hold no blank, as said above
    outdir_usable "$deliver_dir" $deliver_names
    deliver_dir=$(CDPATH='' cd -- "$(dirname -- "$deliver_dir")" && pwd)/$(basename -- "$deliver_dir")
    if [ -d "$deliver_dir" ]; then
        deliver_stage=$(mktemp -d "$deliver_dir/.$script_name.XXXXXX")
    else
        deliver_stage=$(mktemp -d "$(dirname -- "$deliver_dir")/.$script_name.XXXXXX")
    fi
    for deliver_file in "$@"; do
        cp -- "$deliver_file" "$deliver_stage/" || {
            rm -rf -- "$deliver_stage"
            die "cannot copy $deliver_file into $deliver_dir"
        }
    done
    if [ -d "$deliver_dir" ]; then
        for deliver_name in $deliver_names; do
            mv -f -- "$deliver_stage/$deliver_name" "$deliver_dir/$deliver_name" || {
                rm -rf -- "$deliver_stage"
                die "cannot move $deliver_name into $deliver_dir"
            }
        done
        rmdir -- "$deliver_stage"
    else
        chmod "$(umask -S)" "$deliver_stage"
        mv -- "$deliver_stage" "$deliver_dir"
    fi
    for deliver_name in $deliver_names; do
        printf '%s\n' "$deliver_dir/$deliver_name"
    done
}

# The version that CMakeLists.txt, read from standard input, gives project().
project_version() {
    sed -n 's/^ *VERSION \([0-9][0-9.]*\)$/\1/p' | head -n 1
}

# git_in TOP ARG...: git in the work tree TOP. Git is told that the tree is
# safe for this command, whoever owns it: whoever runs this project's
# scripts in it runs the tree's own code already.
git_in() {
    git_top=$1
    shift
    git -c safe.directory="$git_top" -c safe.directory="$git_top/.git" -C "$git_top" "$@"
}

# is_checkout TOP: true if TOP is the top of a git work tree with a commit.
is_checkout() {
    [ "$(git_in "$1" rev-parse --show-toplevel 2>/dev/null)" = "$(cd -- "$1" && pwd -P)" ] &&
        git_in "$1" rev-parse --verify --quiet HEAD >/dev/null
}

# export_source TOP FOLDER: puts the source of the tree TOP into
# FOLDER/greetings-VERSION, and leaves the version in source_version and
# the newest file's time in source_time. In a git checkout the source is
# the last commit (it warns about uncommitted changes, which are left out);
# elsewhere, in an unpacked source tarball say, it is the tree as it is.
export_source() {
    if is_checkout "$1"; then
        [ -z "$(git_in "$1" status --porcelain --untracked-files=no)" ] ||
            echo "$script_name: the work tree has uncommitted changes; the source is the last commit without them" >&2
        source_version=$(git_in "$1" show HEAD:CMakeLists.txt | project_version)
        [ -n "$source_version" ] || die "no VERSION in the last commit's CMakeLists.txt"
        mkdir "$2/greetings-$source_version"
        git_in "$1" archive --format=tar HEAD | tar -xf - -C "$2/greetings-$source_version"
    else
        source_version=$(project_version <"$1/CMakeLists.txt")
        [ -n "$source_version" ] || die "no VERSION in $1/CMakeLists.txt"
        mkdir "$2/greetings-$source_version"
        "$1/scripts/list-sources" | (cd "$1" && tar -cf - -T -) | tar -xf - -C "$2/greetings-$source_version"
    fi || die "cannot export the source of $1"
    source_time=$(find "$2/greetings-$source_version" -type f -printf '%T@\n' | sort -n | tail -n 1)
    source_time=${source_time%.*}
}

# source_tarball TOP OUTPUT: the source of TOP as the release ships it, to
# OUTPUT: one top folder, greetings-VERSION, in name order, with owner root,
# modes 0644 and 0755 whatever the caller's umask or git's settings, and the
# newest file's time on every entry; xz with one thread, so that it always
# cuts the same blocks. So the source tarball unpacked and packed again is
# the same bytes. Leaves source_version and source_time as export_source
# does, and its scratch folder OUTPUT.export to the caller's clean-up where
# it fails.
source_tarball() {
    source_export=$2.export
    mkdir "$source_export"
    export_source "$1" "$source_export"
    (cd "$source_export" && find "greetings-$source_version" | LC_ALL=C sort |
        tar --no-recursion --owner=0 --group=0 --numeric-owner --mtime="@$source_time" \
            --mode=u+rw,go=rX --format=gnu -cf - -T -) | xz --threads=1 -6 --stdout >"$2" || {
        rm -rf "$source_export"
        die "cannot pack the source of $1 into $2"
    }
    rm -rf "$source_export"
}

# start_making USAGE "$@": how scripts/package and scripts/release start, in
# the tree $top: one argument, OUTDIR, checked; the packages the script needs; the scratch
# folder $work, removed on exit; and the source tarball
# $work/greetings-VERSION.tar.xz, with source_version and source_time set.
start_making() {
    if [ $# -ne 2 ] || [ -z "$2" ]; then
        echo "usage: $1" >&2
        exit 2
    fi
    outdir=$2
    outdir_usable "$outdir"
    # shellcheck disable=SC2154 # the script sets top, as every script here does
    making_top=$top
    [ -f "$making_top/CMakeLists.txt" ] || die "$making_top is not the greetings source tree: it has no CMakeLists.txt"
    "$making_top/scripts/ensure-packages" "$script_name"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    trap 'exit 1' HUP INT TERM
    source_tarball "$making_top" "$work/source.tar.xz"
    mv "$work/source.tar.xz" "$work/greetings-$source_version.tar.xz"
}

# ctest_summary LOG: true if the CTest run whose output, with --verbose, is
# in LOG passed every test. Leaves in ctest_said its summary line, how many
# tests skipped and why, as GoogleTest writes it on the line after the one
# that says where.
ctest_summary() {
    ctest_said=$(grep -E '^[0-9]+% tests passed' "$1" | tail -n 1)
    case $ctest_said in
    "100% tests passed, 0 tests failed out of "*) ;;
    *)
        ctest_said=${ctest_said:-no summary}
        return 1
        ;;
    esac
    ctest_skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$1" || true)
    ctest_reasons=$(grep -A1 -E '^([0-9]+: )?.*:[0-9]+: Skipped$' "$1" | grep -vE ': Skipped$|^--$' |
        sed 's/^[0-9]*: //' | sort -u | paste -s -d';' -)
    ctest_said="$ctest_said; $ctest_skipped skipped${ctest_reasons:+, as }$ctest_reasons"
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
