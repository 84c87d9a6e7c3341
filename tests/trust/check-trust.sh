#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the inner shells expand their own words
# Usage: check-trust.sh paths|refusals
# What root trusts, on real layouts made in a scratch folder:
#   paths      a table of paths for unsafe_in and of trees for trusted_tree
#              (scripts/common.sh): folders others may write, sticky ones,
#              root's group, another user's, access control lists, links to
#              such folders or to a file others may write, out of the tree,
#              through "..", to links, in loops or to what is missing, a
#              folder this user cannot look into, names with blanks and
#              line feeds, a file that vanishes and a loop as find walks the
#              tree; each says what it finds, or nothing
#   refusals   root's commands refuse, in one line and before they read or
#              write anything, a shared file of functions that another user
#              could change, a list of packages that another user could
#              change or that holds a word that is no package's name, an
#              output folder or TMPDIR in a folder of another user's, a
#              TMPDIR not there yet, and a tree that another user could
#              change whatever the environment says; root runs no command
#              that a folder of another user's in PATH holds, and its git
#              reads no configuration that the environment names; a new output
#              folder that another user makes while root fills it is taken
#              over where it is empty, and refused where it is a link or
#              holds a file, never written through, as is a link that
#              another user puts in a sticky output folder
# Cases that need files of another user's, or root's refusals, run as root
# only; elsewhere each is reported as not run, saying why.
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
aspect=${1-}
script_name=trust
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
# From a folder that nobody, whom the cases run commands as, may enter,
# wherever the tree is.
cd /
nl='
'
# A group that is not root's, for a folder it may write into; where this
# user's own group is root's, that folder is open to all instead, which
# unsafe_in tells alike.
if is_root; then
    root=true
    other_group=nogroup
else
    root=false
    other_group=$(id -gn)
    [ "$(id -g)" -ne 0 ] || other_group=
fi
needs_root="needs root, to make files of another user's"
cases=0

# expect LABEL WHAT SAID EXPECTED: dies unless SAID is EXPECTED (nothing
# for a path or tree found safe).
expect() {
    [ "$3" = "$4" ] || die "$1: $2 says '$3', not '$4'"
    cases=$((cases + 1))
    echo "$aspect: $1: ${3:-nothing}"
}

case $aspect in
paths)
    f=$scratch/layout
    mkdir "$f" "$f/mine" "$f/open" "$f/sticky" "$f/sticky/mine" "$f/group" "$f/theirs" "$f/root's group" \
        "$f/blank and${nl}line feed"
    : >"$f/blank and${nl}line feed/file"
    chmod 777 "$f/open"
    chmod 1777 "$f/sticky"
    ln -s group "$f/to group"
    ln -s "$f/group" "$f/to group by its path"
    ln -s "to group" "$f/to the link"
    ln -s ../group "$f/mine/back up"
    ln -s theirs/build "$f/out"
    ln -s loop "$f/loop"
    ln -s group/none "$f/to nothing"
    ln -s none "$f/mine/to nothing"
    : >"$f/open file"
    chmod 666 "$f/open file"
    ln -s "open file" "$f/to an open file"
    mkdir "$f/closed"
    chmod 000 "$f/closed"
    # An access control list that lets nobody write, where the file system
    # takes one: the mode's group bits become its mask.
    mkdir "$f/listed" "$f/defaulted"
    acl=true
    setfacl -m u:nobody:rwx "$f/listed" 2>/dev/null || acl=false
    # A default list, which gives what is made in the folder to nobody, and
    # leaves the folder's own mode as it was.
    ! $acl || setfacl -d -m u:nobody:rwx "$f/defaulted"
    ln -s sticky/none "$f/to nothing in a sticky folder"
    if [ -n "$other_group" ]; then
        chgrp "$other_group" "$f/group"
        chmod 775 "$f/group"
    else
        chmod 777 "$f/group"
    fi
    if $root; then
        chgrp 0 "$f/root's group"
        chmod 775 "$f/root's group"
        mkdir "$f/sticky/theirs"
        chown nobody "$f/theirs" "$f/sticky/theirs"
    fi
    group_open="$f/group is a folder that other users may write into"
    # Name, what it needs, the path, and what unsafe_in says of it.
    while IFS='|' read -r label needs path said; do
        if [ "$needs" = root ] && ! $root; then
            not_run "$label" "$needs_root"
            continue
        elif [ "$needs" = acl ] && ! $acl; then
            not_run "$label" "inherent to this file system: setfacl cannot give it an access control list"
            continue
        elif [ "$needs" = user ] && $root; then
            not_run "$label" "inherent to root: no folder's mode stops it from looking inside"
            continue
        fi
        eval "path=\"$path\" said=\"$said\""
        expect "$label" unsafe_in "$(unsafe_in "$path")" "$said"
    done <<'EOF'
a folder of this user's||$f/mine|
a missing entry in it||$f/mine/none/deeper|
a folder that others may write into||$f/open/x|$f/open is a folder that other users may write into
an entry of this user's in a sticky folder||$f/sticky/mine|
an entry of another user's in a sticky folder|root|$f/sticky/theirs|$f/sticky/theirs belongs to nobody
a group-writable folder of root's group|root|$f/root's group/x|$f/root's group is a folder that other users may write into
a folder whose access control list lets another user write|acl|$f/listed/x|$f/listed is a folder that other users may write into
a folder whose default access control list gives its new entries to another user|acl|$f/defaulted/x|$f/defaulted is a folder with an access control list
a missing entry in a sticky folder||$f/sticky/none|$f/sticky/none is not there yet, and other users may make it in $f/sticky
a link to what is missing in a sticky folder||$f/to nothing in a sticky folder|$f/sticky/none is not there yet, and other users may make it in $f/sticky
a path back through ".." to what is missing in a sticky folder||$f/sticky/mine/../none|$f/sticky/none is not there yet, and other users may make it in $f/sticky
a link to a file that others may write||$f/to an open file|$f/open file is a file that other users may write into
an entry in a folder this user cannot look into|user|$f/closed/x|$f/closed/x cannot be examined (Permission denied)
a group-writable folder of another group||$f/group/x|$group_open
a link to it||$f/to group/x|$group_open
a link to it by its absolute path||$f/to group by its path/x|$group_open
a link to that link||$f/to the link|$group_open
a link through ".." to it||$f/mine/back up/x|$group_open
a link to what is missing in it||$f/to nothing|$group_open
a link to what is missing in a folder of this user's||$f/mine/to nothing|
a link out of the tree into another user's folder|root|$f/out|$f/theirs belongs to nobody
a link that leads to itself||$f/loop|$f/loop leads through more than 40 symbolic links
a path with blanks and line feeds||$f/blank and${nl}line feed/file|
EOF

    # Trees, each made in a folder of its own: what trusted_tree says.
    tree() {
        tree_path=$scratch/trees/$1
        mkdir -p "$tree_path/src" "$tree_path/build"
        : >"$tree_path/src/greetings.cpp"
    }
    trusted() {
        trusted_said=$( (trusted_tree "$1" ./test) 2>&1) || true
        trusted_said=${trusted_said#"trust: root runs this tree's code, but "}
        trusted_said=${trusted_said%": run ./test as its owner, or as root in a tree of root's own"}
    }
    tree plain
    trusted "$tree_path"
    expect "a tree of this user's" trusted_tree "$trusted_said" ""
    tree "with a link inside"
    rmdir "$tree_path/build"
    ln -s src "$tree_path/build"
    trusted "$tree_path"
    expect "a tree whose build/ links inside it" trusted_tree "$trusted_said" ""
    tree "blank and${nl}line feed"
    trusted "$tree_path"
    expect "a tree whose path holds blanks and line feeds" trusted_tree "$trusted_said" ""
    # Other checks make and remove files in build/ while root's command
    # walks the tree: one that vanished is no fault, but any other error of
    # find's fails the check, as what lies beyond was never looked at.
    expect "a tree walked as a file in it vanishes" tree_find "$(tree_find -P "$tree_path/build/gone" -print 2>&1)" ""
    tree "a link back up"
    ln -s .. "$tree_path/build/up"
    trusted "$tree_path"
    # What follows find's first words differs between its versions.
    expect "a tree whose build/ links back to the tree" trusted_tree "${trusted_said%%;*}" \
        "find could not walk it (find: File system loop detected"
    tree "a file others may write"
    chmod o+w "$tree_path/src/greetings.cpp"
    trusted "$tree_path"
    expect "a file others may write" trusted_tree "$trusted_said" "$tree_path/src/greetings.cpp can be changed by another user"
    tree "build links out"
    rmdir "$tree_path/build"
    ln -s "$f/group/build" "$tree_path/build"
    trusted "$tree_path"
    expect "a tree whose build/ links into a group-writable folder" trusted_tree "$trusted_said" \
        "$tree_path/build, a symbolic link, leads where $group_open"
    # A link on the way to where a link in the tree leads is as unsafe as
    # one at its end.
    tree "build links through a link"
    rmdir "$tree_path/build"
    mkdir "$scratch/link farm" "$f/group/default"
    ln -s "$scratch/link farm" "$tree_path/build"
    ln -s "$f/group/default" "$scratch/link farm/default"
    trusted "$tree_path"
    expect "a tree whose build/ links to a folder that holds a link into a group-writable folder" trusted_tree \
        "$trusted_said" "$tree_path/build/default, a symbolic link, leads where $group_open"
    mkdir "$f/open/tree"
    trusted "$f/open/tree"
    expect "a tree in a folder that others may write into" trusted_tree "$trusted_said" \
        "$f/open is a folder that other users may write into"
    if $acl; then
        tree "a folder with a default access control list"
        setfacl -d -m u:nobody:rwx "$tree_path/build"
        trusted "$tree_path"
        expect "a folder whose default access control list gives its new entries to another user" trusted_tree \
            "$trusted_said" "$tree_path/build, a folder, has an access control list"
        tree "a file under an access control list"
        setfacl -m u:nobody:rw "$tree_path/src/greetings.cpp"
        trusted "$tree_path"
        expect "a file whose access control list lets another user write" trusted_tree "$trusted_said" \
            "$tree_path/src/greetings.cpp can be changed by another user"
    else
        for label in "a folder whose default access control list gives its new entries to another user" \
            "a file whose access control list lets another user write"; do
            not_run "$label" "inherent to this file system: setfacl cannot give it an access control list"
        done
    fi
    if $root; then
        tree "build links to a folder of root's"
        rmdir "$tree_path/build"
        mkdir -p "$scratch/root's build/default"
        chown nobody "$scratch/root's build/default"
        ln -s "$scratch/root's build" "$tree_path/build"
        trusted "$tree_path"
        expect "a tree whose build/ links to a folder of root's that holds another user's" trusted_tree "$trusted_said" \
            "$tree_path/build/default can be changed by another user"
        tree "a file of another user's"
        chown -h nobody "$tree_path/src/greetings.cpp"
        trusted "$tree_path"
        expect "a file of another user's" trusted_tree "$trusted_said" "$tree_path/src/greetings.cpp can be changed by another user"
    else
        not_run "a tree whose build/ links to a folder of root's that holds another user's" "$needs_root"
        not_run "a file of another user's" "$needs_root"
    fi
    echo "$aspect: $cases cases"
    ;;

refusals)
    if ! $root; then
        not_run "every case but a word that is no package's name" "they are root's refusals"
    fi
    # A copy of the tree, root's own, for the cases that change it.
    copy() {
        copy_tree=$scratch/$1
        mkdir "$copy_tree"
        "$top/scripts/list-sources" | (cd "$top" && tar -cf - -T -) | (cd "$copy_tree" && tar -xf -)
    }
    marker=$scratch/ran
    # refused LABEL EXPECTED COMMAND...: the command exits 1 with one line on
    # standard error, EXPECTED, nothing on standard output, and runs nothing
    # planted for it to run.
    refused() {
        label=$1
        expected=$2
        shift 2
        status=0
        "$@" </dev/null >"$scratch/out" 2>"$scratch/err" || status=$?
        [ "$status" -eq 1 ] || die "$label: exit status $status, not 1; it said: $(cat "$scratch/out" "$scratch/err")"
        [ ! -s "$scratch/out" ] || die "$label: wrote to standard output: $(cat "$scratch/out")"
        [ ! -e "$marker" ] || die "$label: ran what was planted for it"
        expect "$label" "$1" "$(cat "$scratch/err")" "$expected"
    }
    # Words that a shell given them would run.
    copy names
    printf '%s\n' "release binutils x;id>$marker" >"$copy_tree/scripts/developer-packages"
    refused "a word in scripts/developer-packages that is no package's name" \
        "prepare-machine: 'x;id>$marker' in scripts/developer-packages is not a Debian package's name" \
        "$copy_tree/scripts/prepare-machine" release
    if $root; then
        copy shared
        chgrp nogroup "$copy_tree/scripts/common.sh"
        chmod g+w "$copy_tree/scripts/common.sh"
        printf ': >"%s"\n' "$marker" >>"$copy_tree/scripts/common.sh"
        # Each command, by the name it gives itself, and its arguments.
        while IFS='|' read -r name command; do
            # shellcheck disable=SC2086 # the command and its arguments, a word each
            refused "$name, with scripts/common.sh group-writable" \
                "$name: root runs this tree's code, but cannot tell that no other user changed $copy_tree/scripts/common.sh" \
                "$copy_tree/"$command
        done <<EOF
run|run
test|test
prepare-machine|scripts/prepare-machine test
package|scripts/package $scratch/out
release|scripts/release $scratch/out
bench/run|bench/run --quick
EOF
        # Where another user may write scripts/, common.sh may be a link to
        # any file of root's (a process's environment, even), which is
        # refused as it is not the tree's own; and a folder that holds it,
        # writable by a group, is refused too.
        copy linked
        printf ': >"%s"\n' "$marker" >"$scratch/another file of root's"
        rm "$copy_tree/scripts/common.sh"
        ln -s "$scratch/another file of root's" "$copy_tree/scripts/common.sh"
        refused "run, with scripts/common.sh a link to another file of root's" \
            "run: root runs this tree's code, but cannot tell that no other user changed $copy_tree/scripts/common.sh" \
            "$copy_tree/run"
        copy open
        chgrp nogroup "$copy_tree/scripts"
        chmod g+w "$copy_tree/scripts"
        refused "test, with scripts/ group-writable" \
            "test: root runs this tree's code, but cannot tell that no other user changed $copy_tree/scripts/common.sh" \
            "$copy_tree/test"
        copy "open top"
        chgrp nogroup "$copy_tree"
        chmod g+w "$copy_tree"
        refused "run, with the tree's top group-writable" \
            "run: root runs this tree's code, but cannot tell that no other user changed $copy_tree/scripts/common.sh" \
            "$copy_tree/run"
        copy listed
        chgrp nogroup "$copy_tree/scripts/developer-packages"
        chmod g+w "$copy_tree/scripts/developer-packages"
        printf '%s\n' "release binutils x;id>$marker" >"$copy_tree/scripts/developer-packages"
        for command in "scripts/prepare-machine release" "scripts/release --arch x86_64 $scratch/out"; do
            name=${command%% *}
            # shellcheck disable=SC2086 # the command and its arguments, a word each
            refused "${name#scripts/}, with scripts/developer-packages group-writable" \
                "${name#scripts/}: root runs this tree's code, but $copy_tree/scripts/developer-packages can be changed by another user: run $name as its owner, or as root in a tree of root's own" \
                "$copy_tree/"$command
        done
        # Folders of nobody's, made by nobody.
        theirs=$scratch/theirs
        mkdir "$theirs"
        chown nobody "$theirs"
        runuser -u nobody -- mkdir "$theirs/out" "$theirs/tmp"
        while IFS='|' read -r name command; do
            for outdir in "$theirs/new" "$theirs/out"; do
                # shellcheck disable=SC2086 # the command and its options, a word each
                refused "$name, its output in a folder of nobody's" \
                    "$name: root will not write into $outdir, as $theirs belongs to nobody: name a folder that no other user can change" \
                    "$top/"$command "$outdir"
            done
        done <<EOF
package|scripts/package
release|scripts/release --arch x86_64
bench/run|bench/run --quick
EOF
        refused "run, with TMPDIR a folder of nobody's" \
            "run: root will not write into $theirs/tmp, as $theirs belongs to nobody: name a folder that no other user can change" \
            env TMPDIR="$theirs/tmp" "$top/run"
        refused "run, with TMPDIR a folder not made yet" "run: TMPDIR, $scratch/later, is not a folder" \
            env TMPDIR="$scratch/later" "$top/run"
        # Commands of nobody's, under the names of every one that ./run and
        # bench/report run first, in a folder of nobody's early in PATH.
        runuser -u nobody -- mkdir "$theirs/bin"
        for command in dirname id stat sh env sed awk find getent printenv cmake gnuplot python3; do
            # shellcheck disable=SC2016 # the inner shell expands its own words
            runuser -u nobody -- sh -c 'printf "#!/bin/sh\n/usr/bin/id -u >>%s\n" "$2" >"$1" && chmod +x "$1"' sh \
                "$theirs/bin/$command" "$marker"
        done
        said=$(env PATH="$theirs/bin:$PATH" "$top/run" </dev/null 2>&1) || die "./run with nobody's folder in PATH said: $said"
        [ ! -e "$marker" ] || die "root ran a command of nobody's from PATH"
        expect "run, with a folder of nobody's in PATH" ./run "$said" "Enter Your Name
hello world
greetings from "
        refused "bench/report, with a folder of nobody's in PATH and its page in one" \
            "bench/report: root will not write into $theirs/out, as $theirs belongs to nobody: name a folder that no other user can change" \
            env PATH="$theirs/bin:$PATH" "$top/bench/report" --markdown "$theirs/out/page.md" --svg "$scratch/plot.svg"
        # Root's git reads no configuration that the environment names; this
        # one, of nobody's, runs a command for "git status".
        runuser -u nobody -- git config --file "$theirs/gitconfig" core.fsmonitor "id -u >>'$marker'"
        refused "bench/run, with GIT_CONFIG_GLOBAL naming nobody's configuration" \
            "bench/run: root will not write into $theirs/new, as $theirs belongs to nobody: name a folder that no other user can change" \
            env GIT_CONFIG_GLOBAL="$theirs/gitconfig" "$top/bench/run" --quick "$theirs/new"
        written=$(runuser -u nobody -- find "$theirs" -mindepth 1 ! -path "$theirs/bin/*" | sort)
        [ "$written" = "$theirs/bin
$theirs/gitconfig
$theirs/out
$theirs/tmp" ] || die "root wrote into a folder of nobody's: $written"
        # Results of root's own, one of whose files leads to nobody's.
        mkdir "$scratch/results"
        runuser -u nobody -- mkdir "$theirs/results"
        runuser -u nobody -- touch "$theirs/results/machine.json"
        ln -s "$theirs/results/machine.json" "$scratch/results/machine.json"
        refused "bench/report, on results of root's that link to a file of nobody's" \
            "bench/report: root will not read $scratch/results, as $scratch/results/machine.json can be changed by another user" \
            "$top/bench/report" --headlines "$scratch/results"
        # A Debian root's tarball of nobody's, in a cache folder of root's.
        mkdir -p "$scratch/cache/roots"
        : >"$scratch/cache/roots/bookworm-amd64.tar.gz"
        chown nobody "$scratch/cache/roots/bookworm-amd64.tar.gz"
        refused "a Debian root's tarball of nobody's in root's cache" \
            "trust: will not take $scratch/cache/roots/bookworm-amd64.tar.gz for a root: $scratch/cache/roots/bookworm-amd64.tar.gz belongs to nobody" \
            env GREETINGS_CACHE="$scratch/cache" sh -c 'top=$1 script_name=trust && . "$1/scripts/common.sh" &&
                . "$1/tests/debian/debian-tools.sh" && debian_root bookworm amd64' sh "$top"
        # What root makes no one else may change, whatever the caller's
        # umask, and no DESTDIR it is given redirects its installs.
        said=$(umask 000 && env DESTDIR="$theirs" sh -c 'top=$1 script_name=trust && . "$1/scripts/common.sh" &&
            echo "umask $(umask), DESTDIR ${DESTDIR:-unset}"' sh "$top")
        expect "root's umask and DESTDIR, given 000 and a folder of nobody's" common.sh "$said" "umask 0022, DESTDIR unset"
        # The mark that a tree was checked comes from no environment.
        copy marked
        chgrp nogroup "$copy_tree/CMakeLists.txt"
        chmod g+w "$copy_tree/CMakeLists.txt"
        refused "run, with the mark of a checked tree in its environment" \
            "run: root runs this tree's code, but $copy_tree/CMakeLists.txt can be changed by another user: run ./run as its owner, or as root in a tree of root's own" \
            env trusted_already="$copy_tree" "$copy_tree/run"
        # A new output folder in a sticky folder, which nobody makes while
        # root gathers the files: a link to a folder of root's, an empty
        # folder, a folder with a file of nobody's.
        shared=$scratch/sticky
        mkdir "$shared" "$scratch/root's own"
        chmod 1777 "$shared"
        : >"$scratch/made"
        for meanwhile in link empty full; do
            case $meanwhile in
            link) made="a link to a folder of root's" ;;
            empty) made="an empty folder" ;;
            full) made="a folder with a file in it" ;;
            esac
            said=$( (
                # shellcheck disable=SC2317,SC2329 # deliver calls it, shadowing the command
                mktemp() {
                    # shellcheck disable=SC2016 # the inner shell expands its own words
                    case $meanwhile in
                    link) runuser -u nobody -- ln -s "$scratch/root's own" "$shared/out" ;;
                    empty) runuser -u nobody -- mkdir "$shared/out" ;;
                    full) runuser -u nobody -- sh -c 'mkdir "$1" && : >"$1/planted"' sh "$shared/out" ;;
                    esac
                    command mktemp "$@"
                }
                deliver "$shared/out" "$scratch/made"
            ) 2>&1) && delivered=true || delivered=false
            [ -z "$(ls -A "$scratch/root's own")" ] || die "deliver wrote through a link of nobody's: $said"
            if [ "$meanwhile" != empty ]; then
                ! $delivered || die "deliver wrote into what nobody made ($meanwhile): $said"
                expect "deliver, as nobody makes $made in its output folder's place" deliver "$said" \
                    "trust: cannot make $shared/out: something that is not an empty folder took its place"
            elif ! $delivered || [ "$(stat -c %U "$shared/out")" != root ] || [ ! -f "$shared/out/made" ]; then
                die "deliver, as nobody made $shared/out ($meanwhile), said: $said"
            else
                expect "deliver, as nobody makes $made in its output folder's place" deliver "$said" \
                    "$shared/out/made"
            fi
            rm -rf "$shared/out"
        done
        # Into a sticky folder that is there, where nobody puts a link to a
        # folder of root's under the name of the file as root gathers it:
        # the file takes the link's place.
        said=$( (
            # shellcheck disable=SC2317,SC2329 # deliver calls it, shadowing the command
            mktemp() {
                runuser -u nobody -- ln -s "$scratch/root's own" "$shared/made"
                command mktemp "$@"
            }
            deliver "$shared" "$scratch/made"
        ) 2>&1) || die "deliver into a sticky folder said: $said"
        [ -z "$(ls -A "$scratch/root's own")" ] || die "deliver wrote through a link of nobody's: $said"
        if [ ! -f "$shared/made" ] || [ -L "$shared/made" ]; then
            die "deliver left nobody's link in place: $said"
        fi
        expect "deliver into a sticky folder, where nobody made a link under the file's name" deliver "$said" \
            "$shared/made"
    fi
    echo "$aspect: $cases cases, each one line and exit status 1, nothing run or written"
    ;;

*)
    echo "usage: check-trust.sh paths|refusals" >&2
    exit 2
    ;;
esac
