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

# is_root: true where this is the machine's root: uid 0, and not the root
# of a user namespace that maps it onto another user, as reprotest runs a
# build to vary the host name.
is_root() {
    [ "$(id -u)" -eq 0 ] && { [ ! -r /proc/self/uid_map ] ||
        awk '$1 == 0 { mapped = $2 } END { exit mapped != 0 }' /proc/self/uid_map; }
}

# quoted WORD: WORD quoted for the shell, whatever it holds.
quoted() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# unsafe_in PATH: prints why a user other than this one and root could
# change what the absolute PATH leads to, or nothing. The path is walked
# from / as the system resolves it, one entry at a time: each must belong to
# this user or root, and be writable by no group and no other user, unless
# it is a sticky folder (as /tmp is), where no one may rename or remove
# another's entry. A group's write bit is refused whatever the group, as it
# is also the mask of an access control list that lets named users write.
# A folder with an access control list, which may let named users in, or
# give what is made in it to them, is refused too. A symbolic link is
# walked on where it points, from the folder that holds it, whatever its
# target, and a ".." leads back to the folder walked before. The walk ends
# at an entry that is missing, as nothing is there yet to change, unless
# the folder that would hold it lets others make entries (a sticky one),
# where another user may make it first. An entry that cannot be examined is
# no safe one.
unsafe_in() {
    unsafe_me=$(id -u)
    unsafe_at=/
    unsafe_rest=$1
    unsafe_links=0
    unsafe_entry=/
    while :; do
        # The owner, group and mode of the entry itself, as numbers.
        if ! unsafe_stat=$(LC_ALL=C stat -c '%u %g %f' -- "$unsafe_entry" 2>&1); then
            case $unsafe_stat in
            *": No such file or directory" | *": Not a directory")
                # The folder walked to, which holds it: one that others may
                # write into is a sticky one here.
                unsafe_mode=$(stat -c %f -- "$unsafe_at" 2>/dev/null) || unsafe_mode=0
                [ $((0x$unsafe_mode & 022)) -eq 0 ] ||
                    echo "$unsafe_entry is not there yet, and other users may make it in $unsafe_at"
                return 0
                ;;
            *) echo "$unsafe_entry cannot be examined (${unsafe_stat##*: })" && return 0 ;;
            esac
        fi
        # shellcheck disable=SC2086 # stat's fields, a word each
        set -- $unsafe_stat
        if [ "$1" != 0 ] && [ "$1" != "$unsafe_me" ]; then
            echo "$unsafe_entry belongs to $(stat -c %U -- "$unsafe_entry" 2>/dev/null || echo "user $1")"
            return 0
        fi
        unsafe_mode=$((0x$3))
        unsafe_writable=$((unsafe_mode & 022))
        case $((unsafe_mode & 0170000)) in
        16384) # a folder
            if [ $((unsafe_mode & 01000)) -eq 0 ] && [ "$unsafe_writable" -ne 0 ]; then
                echo "$unsafe_entry is a folder that other users may write into"
                return 0
            fi
            case $(ls -ld -- "$unsafe_entry" 2>/dev/null) in
            ??????????+*)
                echo "$unsafe_entry is a folder with an access control list"
                return 0
                ;;
            esac
            unsafe_at=$unsafe_entry
            ;;
        40960) # a symbolic link: its target, then what was left
            unsafe_links=$((unsafe_links + 1))
            if [ "$unsafe_links" -gt 40 ]; then
                echo "$unsafe_entry leads through more than 40 symbolic links"
                return 0
            fi
            unsafe_target=$(readlink -- "$unsafe_entry" && echo .) || {
                echo "$unsafe_entry cannot be read"
                return 0
            }
            unsafe_target=${unsafe_target%?.}
            case $unsafe_target in /*) unsafe_at=/ ;; esac
            unsafe_rest=$unsafe_target/$unsafe_rest
            ;;
        *)
            if [ "$unsafe_writable" -ne 0 ]; then
                echo "$unsafe_entry is a file that other users may write into"
                return 0
            fi
            unsafe_at=$unsafe_entry
            ;;
        esac
        # The next entry: blanks, "." and ".." as the system reads them.
        while :; do
            while [ "${unsafe_rest#/}" != "$unsafe_rest" ]; do
                unsafe_rest=${unsafe_rest#/}
            done
            [ -n "$unsafe_rest" ] || return 0
            unsafe_name=${unsafe_rest%%/*}
            unsafe_rest=${unsafe_rest#"$unsafe_name"}
            case $unsafe_name in
            .) ;;
            ..)
                unsafe_at=${unsafe_at%/*}
                unsafe_at=${unsafe_at:-/}
                ;;
            *) break ;;
            esac
        done
        unsafe_entry=${unsafe_at%/}/$unsafe_name
    done
}

# tree_find -P|-L TOP EXPRESSION...: what find prints, walking a tree in
# which other checks make and remove files as it goes (CMake's scratch
# folders in build/): a file that vanished is no fault; any other error is,
# and it prints that error instead, so that a check built on it fails closed.
tree_find() {
    tree_find_links=$1 tree_find_top=$2
    shift 2
    # Its exit status is not the verdict, as a vanished file fails it too.
    { tree_find_errors=$(LC_ALL=C find "$tree_find_links" "$tree_find_top" -ignore_readdir_race "$@" 2>&1 >&3 3>&-) ||
        true; } 3>&1
    tree_find_errors=$(printf '%s\n' "$tree_find_errors" | grep -v ': No such file or directory$' | head -n 1)
    [ -z "$tree_find_errors" ] || printf 'find could not walk it (%s)\n' "$tree_find_errors"
}

# tree_unsafe FOLDER: what would let another user change FOLDER, as the
# system finds it, a folder above it, an entry in it, a link that leads from
# it, or what lies there, as unsafe_in says; nothing where none would. The
# links are walked in a shell of their own, which reads these functions
# again from $top, the tree of the script that sourced this file.
tree_unsafe() {
    tree_top=$(CDPATH='' cd -P -- "$1" && pwd -P && echo .) || {
        echo "$1 cannot be entered"
        return 0
    }
    tree_top=${tree_top%?.}
    tree_why=$(unsafe_in "$tree_top")
    # Through the links too (-L), so that what lies behind one is checked
    # as the tree's own.
    [ -n "$tree_why" ] || tree_why=$(tree_find -L "$tree_top" \( \
        \( -uid +0 ! -uid "$(id -u)" \) -o \( ! -type l -perm /0022 \) \) \
        -printf '%p can be changed by another user\n' -quit | head -n 1)
    # Folders with an access control list, which the modes do not show: ls
    # marks each with a "+" after its mode.
    # shellcheck disable=SC2016 # the inner shell expands its own words
    [ -n "$tree_why" ] || tree_why=$(tree_find -L "$tree_top" -type d -exec sh -c '
        ls -ld -- "$@" 2>/dev/null | cut -c11 | grep -q "+" || exit 0
        for folder; do
            case $(ls -ld -- "$folder") in
            ??????????+*) printf "%s, a folder, has an access control list\n" "$folder" && exit 0 ;;
            esac
        done' sh {} + | head -n 1)
    # Each link, the ones behind links too (by the path through them, -L
    # with -xtype), by every step to where it leads: a link or a folder of
    # another user's on the way is as unsafe as one at its end. A shell that
    # cannot read these functions again says so: the check never passes
    # unread.
    tree_common=${top-}/scripts/common.sh
    [ -f "$tree_common" ] || {
        echo "its links cannot be checked without $tree_common"
        return 0
    }
    # shellcheck disable=SC2016 # the inner shell expands its own words
    [ -n "$tree_why" ] || tree_why=$(tree_find -L "$tree_top" -xtype l -exec sh -c '
        script_name=trust
        . "$0" || { printf "%s could not be read again\n" "$0" && exit 1; }
        for link; do
            why=$(unsafe_in "$link")
            if [ -n "$why" ]; then
                printf "%s, a symbolic link, leads where %s\n" "$link" "$why"
                exit 1
            fi
        done' "$tree_common" {} + | head -n 1)
    [ -z "$tree_why" ] || printf '%s\n' "$tree_why"
}

# trusted_tree TOP COMMAND: dies unless tree_unsafe finds TOP safe from
# other users: for root, which runs the tree's code.
trusted_tree() {
    trusted_top=$(CDPATH='' cd -P -- "$1" && pwd -P && echo .) || die "cannot enter $1"
    trusted_top=${trusted_top%?.}
    # Checked once a run, as this file's top level empties the mark.
    [ "$trusted_already" != "$trusted_top" ] || return 0
    # A check that failed on its way finds nothing safe.
    trusted_why=$(tree_unsafe "$trusted_top") || trusted_why=${trusted_why:-"its check failed"}
    [ -z "$trusted_why" ] ||
        die "root runs this tree's code, but $trusted_why: run $2 as its owner, or as root in a tree of root's own"
    trusted_already=$trusted_top
}

# absolute PATH: PATH from /, as this folder names it.
absolute() {
    case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$(pwd)" "$1" ;;
    esac
}

# root_may_write PATH: for root, dies unless no other user could change
# where PATH, a folder to make or write into, leads, as unsafe_in says: so
# that no one can swap it, or a folder above it, for a link to where root
# would then write or change modes; where it is still to be made, its
# folder, as deliver and bench/run make it beside and rename it onto its
# name. Others write only where they may.
root_may_write() {
    is_root || return 0
    writes_path=$(absolute "$1")
    # A folder to make is made beside its name and renamed onto it whole.
    [ -e "$writes_path" ] || [ -L "$writes_path" ] || writes_path=$(dirname -- "$writes_path")
    writes_why=$(unsafe_in "$writes_path")
    [ -z "$writes_why" ] ||
        die "root will not write into $1, as $writes_why: name a folder that no other user can change"
}

trusted_already=
# Root takes its settings from root's own home, whatever HOME the caller
# passed on (sudo -E, or a CI runner's): the caches, and the configuration
# that git, sbuild and the other tools read from a home, are root's, and
# git reads no configuration or repository that its environment names. Its
# scratch folders are made, and the commands it finds on PATH run, only from
# folders that no one else can change.
if is_root; then
    HOME=$(getent passwd 0 | cut -d: -f6)
    export HOME
    # What root makes, no one else may change, whatever the caller's umask;
    # and it installs where its commands say, not where an inherited DESTDIR
    # would put it.
    umask "$(printf '%o' $((0$(umask) | 022)))"
    unset XDG_CACHE_HOME XDG_CONFIG_HOME DESTDIR
    for git_variable in $(env | sed -n 's/^\(GIT_[A-Za-z0-9_]*\)=.*/\1/p'); do
        unset "$git_variable"
    done
    for scratch_variable in TMPDIR TMP TEMP; do
        scratch_folder=$(printenv "$scratch_variable" || true)
        [ -n "$scratch_folder" ] || continue
        case $scratch_folder in
        /*) ;;
        *) die "$scratch_variable, $scratch_folder, names no folder from /" ;;
        esac
        [ -d "$scratch_folder" ] || die "$scratch_variable, $scratch_folder, is not a folder"
        root_may_write "$scratch_folder"
    done
    path_rest=$PATH:
    while [ -n "$path_rest" ]; do
        path_folder=${path_rest%%:*}
        path_rest=${path_rest#*:}
        case $path_folder in
        /*) ;;
        *) die "root will not run commands from '$path_folder' in PATH, which names no folder from /" ;;
        esac
        path_why=$(unsafe_in "$path_folder")
        [ -z "$path_why" ] || die "root will not run commands from $path_folder in PATH, as $path_why"
    done
fi

# cache_folder NAME: the folder NAME where this project's commands keep what
# they fetch or make for the next run, made if need be; its path in
# cache_path. It is under $GREETINGS_CACHE if that is set, else, for root,
# /var/cache/greetings, else ${XDG_CACHE_HOME:-$HOME/.cache}/greetings; dies
# unless unsafe_in finds it safe from other users.
cache_folder() {
    if [ -n "${GREETINGS_CACHE-}" ]; then
        cache_path=$GREETINGS_CACHE/$1
    elif is_root; then
        cache_path=/var/cache/greetings/$1
    else
        cache_path=${XDG_CACHE_HOME:-$HOME/.cache}/greetings/$1
    fi
    case $cache_path in /*) ;; *) cache_path=$(pwd)/$cache_path ;; esac
    cache_why=$(unsafe_in "$cache_path")
    [ -z "$cache_why" ] || die "will not keep its cache in $cache_path: $cache_why; name a folder of this user's own in GREETINGS_CACHE"
    # Readable by all, as apt fetches as its own user _apt, which must reach it.
    (umask 022 && mkdir -p -- "$cache_path") || die "cannot make the cache folder $cache_path"
    cache_why=$(unsafe_in "$cache_path")
    [ -z "$cache_why" ] || die "will not keep its cache in $cache_path: $cache_why"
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
# can write into, or one that can be made in such a folder, and, for root,
# one that no other user could swap (root_may_write); and unless each
# OUTDIR/NAME that exists already is a file that can be replaced. Makes
# nothing.
outdir_usable() {
    root_may_write "$1"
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
# by rename, so that a failure leaves OUTDIR as it was. A new OUTDIR is that
# folder renamed whole onto its name (mv -T), which takes the place of an
# empty folder that another user made there since the check, or fails; an
# OUTDIR that is there is checked again, and each file renamed onto its
# name in it, never into a folder that another user put there (a sticky
# OUTDIR). The files' own names hold no blank: they are the ones this
# project gives what it makes.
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
    deliver_into=false
    if [ -d "$deliver_dir" ]; then
        deliver_into=true
        root_may_write "$deliver_dir"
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
    if $deliver_into; then
        for deliver_name in $deliver_names; do
            mv -fT -- "$deliver_stage/$deliver_name" "$deliver_dir/$deliver_name" || {
                rm -rf -- "$deliver_stage"
                die "cannot move $deliver_name into $deliver_dir"
            }
        done
        rmdir -- "$deliver_stage"
    else
        chmod "$(umask -S)" "$deliver_stage"
        mv -T -- "$deliver_stage" "$deliver_dir" 2>/dev/null || {
            rm -rf -- "$deliver_stage"
            die "cannot make $deliver_dir: something that is not an empty folder took its place"
        }
    fi
    for deliver_name in $deliver_names; do
        printf '%s\n' "$deliver_dir/$deliver_name"
    done
}

# The version that CMakeLists.txt, read from standard input, gives project().
project_version() {
    sed -n 's/^ *VERSION \([0-9][0-9.]*\)$/\1/p' | head -n 1
}

# git_in TOP ARG...: git in the work tree TOP. Git's own guard stands: it
# reads no .git that another user owns (such a tree is taken as one that is
# not a checkout), so that no one else's configuration runs a command here.
git_in() {
    git_top=$1
    shift
    git -C "$git_top" "$@"
}

# is_checkout TOP: true if TOP is the top of a git work tree with a commit.
is_checkout() {
    [ "$(git_in "$1" rev-parse --show-toplevel 2>/dev/null)" = "$(cd -- "$1" && pwd -P)" ] &&
        git_in "$1" rev-parse --verify --quiet HEAD >/dev/null
}

# export_source TOP FOLDER: puts the upstream source of the tree TOP into
# FOLDER/greetings-VERSION, and leaves the version in source_version and
# the newest file's time in source_time. In a git checkout the source is
# the last commit (it warns about uncommitted changes, which are left out);
# elsewhere, in an unpacked source tarball say, it is the tree as it is.
# The Debian packaging, debian/, is left out: it goes into the Debian source
# package beside the upstream tarball (export_packaging).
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
    rm -rf "$2/greetings-$source_version/debian"
    source_time=$(find "$2/greetings-$source_version" -type f -printf '%T@\n' | sort -n | tail -n 1)
    source_time=${source_time%.*}
}

# export_packaging TOP FOLDER: puts the Debian packaging of the tree TOP,
# its debian/, into FOLDER/debian: in a git checkout the last commit's,
# elsewhere (an unpacked Debian source package, say) the tree's; with the
# modes that the caller's umask leaves, whoever unpacks it.
export_packaging() {
    if is_checkout "$1"; then
        git_in "$1" archive --format=tar HEAD debian | tar --no-same-permissions -xf - -C "$2"
    elif [ -f "$1/debian/control" ]; then
        (cd "$1" && scripts/list-sources | grep '^debian/' | tar -cf - -T -) | tar --no-same-permissions -xf - -C "$2"
    else
        die "$1 has no debian/: the Debian packaging is in the repository and in the Debian source package, not in the release's source tarball"
    fi || die "cannot export the Debian packaging of $1"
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
# the tree $top: one argument, OUTDIR, checked; for root, a tree no one else
# can change; the packages the script needs; the scratch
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
    if is_root; then
        trusted_tree "$making_top" "scripts/$script_name"
    fi
    "$making_top/scripts/prepare-machine" "$script_name"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    trap 'exit 1' HUP INT TERM
    source_tarball "$making_top" "$work/source.tar.xz"
    mv "$work/source.tar.xz" "$work/greetings-$source_version.tar.xz"
}

# ctest_summary LOG: true if the CTest run whose output, with --verbose, is
# in LOG passed every test. Leaves in ctest_said its summary line and how
# many tests skipped, and prints a not_run line for each reason why some
# did, as GoogleTest writes it on the line after the one that says where,
# and each that its checks printed.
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
    ctest_said="$ctest_said; $ctest_skipped skipped"
    grep -A1 -E '^([0-9]+: )?.*:[0-9]+: Skipped$' "$1" | grep -vE ': Skipped$|^--$' | sed 's/^[0-9]*: //' |
        sort | uniq -c | while read -r ctest_count ctest_reason; do
        not_run "$ctest_count tests of the suite" "$ctest_reason"
    done
    # And the parts of its checks that did not run, as each said.
    grep -E '^([0-9]+: )?not run: ' "$1" | sed 's/^[0-9]*: //' | sort -u || true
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

# debian_mirror: sets debian_archive and debian_security to the addresses of
# Debian's archive and of its security archive as this machine's apt sources
# name them (the second empty where they name none); false where they name
# no Debian archive.
debian_mirror() {
    # shellcheck disable=SC2016 # apt's own placeholders
    debian_targets=$(apt-get indextargets --format '$(REPO_URI) $(ORIGIN) $(LABEL)' 2>/dev/null | sort -u)
    debian_archive=$(printf '%s\n' "$debian_targets" | awk '$2 == "Debian" && $3 == "Debian" { print $1; exit }')
    debian_security=$(printf '%s\n' "$debian_targets" |
        awk '$2 == "Debian" && $3 == "Debian-Security" { print $1; exit }')
    [ -n "$debian_archive" ]
}

# suite_sources SUITE: the apt sources of SUITE on this machine's mirror, a
# line each: the suite, and for a release its updates and security suites.
suite_sources() {
    echo "deb $debian_archive $1 main"
    case $1 in
    unstable | sid | experimental) ;;
    *)
        echo "deb $debian_archive $1-updates main"
        [ -z "$debian_security" ] || echo "deb $debian_security $1-security main"
        ;;
    esac
}

# subid_range FILE: this user's first range of at least 65536 subordinate
# ids in FILE (/etc/subuid or /etc/subgid), "FIRST COUNT"; nothing where
# it has none.
subid_range() {
    awk -F: -v user="$(id -un)" -v uid="$(id -u)" '($1 == user || $1 == uid) && $3 >= 65536 {
        print $2, $3; exit }' "$1" 2>/dev/null
}

# has_subids: true if this user has a range of 65536 subordinate ids in
# /etc/subuid, which it leaves in roots_range ("FIRST COUNT"); else false,
# with why in roots_missing. It only reads the file.
# shellcheck disable=SC2034 # the callers read roots_missing
has_subids() {
    roots_user=$(id -un)
    roots_range=$(subid_range /etc/subuid)
    [ -n "$roots_range" ] && return 0
    roots_missing="$roots_user has no range of 65536 subordinate ids in /etc/subuid: as root, run scripts/prepare-machine test-package, which gives it one"
    return 1
}

# roots_possible: true if sbuild, autopkgtest and mmdebstrap can make and
# enter Debian roots here; else false, with why in roots_missing. They map
# the roots' users onto this user's subordinate ids, which must be a range
# that holds no account's or group's id, in a user namespace of their own.
# shellcheck disable=SC2034 # the callers read roots_missing
roots_possible() {
    has_subids || return 1
    # shellcheck disable=SC2086 # the range's first id and count, a word each
    roots_holder=$({ getent passwd; getent group; } | awk -F: -v first=${roots_range% *} -v count=${roots_range#* } '
        $3 >= first && $3 < first + count { print $1; exit }')
    if [ -n "$roots_holder" ]; then
        roots_missing="the subordinate ids of $roots_user ($roots_range) hold those of $roots_holder, who could then reach into the roots"
        return 1
    fi
    if ! command -v newuidmap >/dev/null 2>&1; then
        roots_missing="newuidmap, which maps them, is not installed (Debian package uidmap)"
        return 1
    fi
    # First without the ids: unshare --map-auto's helper waits for ever
    # where no user namespace can be made, and keeps the output open.
    if ! roots_said=$(unshare --user --map-root-user true 2>&1); then
        roots_missing="no user namespace can be made here: $roots_said"
        return 1
    fi
    if ! roots_said=$(timeout 60 unshare --map-auto --map-root-user --mount --pid --fork true 2>&1); then
        roots_missing="no user namespace with $roots_user's subordinate ids can be made here: ${roots_said:-unshare timed out}"
        return 1
    fi
}

# own_ids COMMAND [ARG...]: runs the command, for root in a user namespace
# where root is root and every other id one of its subordinate ids, so that
# no user of a Debian root that the command makes (mmdebstrap, which makes
# such a namespace itself for any other user, whose root is then one of its
# subordinate ids) is anyone on this machine but root itself. For root the
# command's TMPDIR, where mmdebstrap unpacks the root, is a folder that no
# one else may enter, as that root's /tmp is open to all and its root the
# machine's.
own_ids() {
    if is_root; then
        privately unshare --map-auto --map-root-user -- "$@"
    else
        "$@"
    fi
}

# privately COMMAND [ARG...]: runs the command, a program, with TMPDIR a new
# folder that only this user may enter, removed after; for the Debian tools,
# which unpack roots there whose /tmp is open to all.
privately() {
    privately_tmp=$(mktemp -d) || return 1
    privately_status=0
    env TMPDIR="$privately_tmp" "$@" || privately_status=$?
    rm -rf -- "$privately_tmp"
    return "$privately_status"
}

# runs_here ARCH: true if this machine runs ARCH's programs, natively or
# under qemu-user, which it then names in runs_under; else false, with why
# in roots_missing.
# shellcheck disable=SC2034 # the callers read roots_missing and runs_under
runs_here() {
    runs_under=
    arch-test -n "$1" >/dev/null 2>&1 && return 0
    if ! arch-test "$1" >/dev/null 2>&1; then
        roots_missing="this machine cannot run $1 programs: no emulator is registered for them with binfmt_misc: as root, run scripts/prepare-machine test-all, which registers qemu-user where it can"
        return 1
    fi
    runs_under=qemu-user
}

# Checks that cannot run here say why, in lines that ./test gathers into its
# summary from CTest's JUnit report:
#   skip REASON          ends a check as skipped (exit status 77), printing
#                        "skipped: REASON";
#   not_run WHAT REASON  prints "not run: WHAT: REASON" for a part of a check
#                        that goes on without it.
# A reason that begins "inherent to " declares a skip that comes with the
# build or the tool itself (AddressSanitizer, qemu-user, a source tarball
# without the benchmark's results), which no machine could lift; any other
# says what this machine lacks, and fails ./test in CI where the machine
# could give it (ci_strict).
skip() {
    # shellcheck disable=SC2154 # set by the script that sources this file
    echo "$script_name: skipped: $*"
    exit 77
}
not_run() {
    not_run_what=$1
    shift
    echo "not run: $not_run_what: $*"
}

# test_summary JUNIT PRESET [REGEX]: the lines of the summary of the CTest
# run whose JUnit report is JUNIT, for PRESET: for each reason why tests
# were skipped, "skipped: PRESET: NAME: REASON", or "skipped: PRESET: N
# tests, NAME among them: REASON"; the same, "not run: PRESET: ...", for
# each part of a test that did not run. The reason of a skip is what a
# check prints after "skipped: ", or what GoogleTest prints on the line
# after "Skipped". Leaves the counts in summary_tests, summary_skipped
# (whole tests), summary_unlifted (skips and parts whose reason is not
# inherent) and summary_chosen_run (of the tests whose names match REGEX,
# those that ran: the fixtures they need run too).
# shellcheck disable=SC2034 # ./test reads the counts
test_summary() {
    summary_events=$(awk '
    function text(s) {
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
        gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
        return s
    }
    /<testcase / {
        name = $0
        sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); sub(/ +# .*/, "", name)
        name = text(name); skipped = 0; reason = ""; out = 0; next_one = 0; parts = ""; tests++
    }
    /<skipped message="SKIP_/ { skipped = 1 }
    /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
    out {
        line = $0
        closed = sub(/<\/system-out>.*/, "", line)
        line = text(line)
        if (next_one && line !~ /^\[  SKIPPED \]/ && line != "") reason = line
        next_one = line ~ /: Skipped$/
        if (match(line, /skipped: /)) reason = substr(line, RSTART + RLENGTH)
        if (match(line, /^not run: /)) parts = parts substr(line, RLENGTH + 1) "\n"
        if (closed) out = 0
    }
    /<\/testcase>/ {
        print "case\t" name "\t" (skipped ? "skipped" : "ran")
        if (skipped) print "skip\t" name "\t" (reason == "" ? "no reason given" : reason)
        n = split(parts, part, "\n")
        for (i = 1; i < n; i++) print "part\t" name "\t" part[i]
    }
    END { print "tests\t" tests + 0 }' "$1")
    summary_tests=$(printf '%s\n' "$summary_events" | awk -F '\t' '$1 == "tests" { print $2 }')
    summary_skipped=$(printf '%s\n' "$summary_events" | grep -c '^skip' || true)
    summary_chosen_run=$(printf '%s\n' "$summary_events" | awk -F '\t' -v chosen="${3-}" '
        $1 == "case" && $2 ~ chosen && $3 == "ran" { n++ } END { print n + 0 }')
    # Inherent: a skip's reason, or what follows a part's name, begins so.
    summary_unlifted=$(printf '%s\n' "$summary_events" | awk -F '\t' '
        $1 == "skip" && $3 !~ /^inherent to / { n++ }
        $1 == "part" { why = $3; sub(/^[^:]*: /, "", why); if (why !~ /^inherent to /) n++ }
        END { print n + 0 }')
    printf '%s\n' "$summary_events" | awk -F '\t' -v preset="$2" '
        $1 == "skip" || $1 == "part" {
            key = $1 "\t" $3
            if (!(key in count)) order[++keys] = key
            if (!count[key]++) first[key] = $2
        }
        END {
            for (i = 1; i <= keys; i++) {
                k = order[i]; split(k, field, "\t")
                label = field[1] == "skip" ? "skipped" : "not run"
                if (count[k] == 1) print label ": " preset ": " first[k] ": " field[2]
                else print label ": " preset ": " count[k] " tests, " first[k] " among them: " field[2]
            }
        }'
}

# ci_strict: true where CI is set and the machine can give what every check
# needs: root, user namespaces with subordinate ids, and binfmt_misc. There
# a check that skips, or leaves a part out, for want of something fails
# ./test; elsewhere skips stay, each with its reason. Else false, with why
# in ci_lenient.
# shellcheck disable=SC2034 # ./test reads ci_lenient
ci_strict() {
    case ${CI-} in '' | false | 0) ci_lenient="CI is not set" && return 1 ;; esac
    if ! is_root; then
        ci_lenient="this is not root"
    elif [ ! -f /proc/sys/fs/binfmt_misc/register ]; then
        ci_lenient="binfmt_misc is not mounted here, and cannot be"
    elif ! roots_possible; then
        ci_lenient=$roots_missing
    else
        return 0
    fi
    return 1
}
