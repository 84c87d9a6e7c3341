#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the inner shells expand their own words
# Usage: check-entry-points.sh bad-input|unprivileged
# The project's commands as a user who is not root meets them, in a copy of
# the tree under a path with blanks (run as nobody where this runs as root,
# in folders that nobody makes and fills itself):
#   bad-input      every entry point given bad input (no argument, too many,
#                  a file for a folder, an unwritable folder, a missing tool,
#                  ...) fails with one line on standard error, nothing on
#                  standard output and a non-zero status, and leaves nothing
#                  behind
#   unprivileged   the gcc preset's whole suite, the benchmark's quick mode
#                  with its report, scripts/release and scripts/package (into
#                  folders with blanks) pass; ./run runs a program that root
#                  built, which this user cannot rebuild; then, as root, git
#                  runs nothing that this user's checkout configures, and
#                  root's scripts refuse that tree
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
aspect=${1-}
script_name=$aspect
# The copy is a world of its own, whatever git was told to look at.
unset GIT_DIR GIT_WORK_TREE
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"

# as_user COMMAND [ARG...]: runs the command as the user the check is for:
# nobody where this runs as root, else this user.
as_user() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u nobody -- "$@"
    else
        "$@"
    fi
}

# Makes the copy a checkout of its own, with one commit.
make_checkout() {
    (cd "$tree" && git init -q && git add -A && git -c user.name=check -c user.email=check@invalid \
        commit -qm tree) || die "cannot make a checkout of the copy"
}

cases=0
# check LABEL STATUS COMMAND...: COMMAND, run in the copy, exits STATUS with
# one line on standard error and none on standard output, and leaves every
# file of the area as it was.
check() {
    label=$1
    expected=$2
    shift 2
    before=$(find "$area" ! -path "$area/tmp/*" | sort)
    status=0
    (cd "$tree" && "$@") </dev/null >"$area/tmp/out" 2>"$area/tmp/err" || status=$?
    [ "$status" -eq "$expected" ] ||
        die "$label: exit status $status, not $expected; it said: $(cat "$area/tmp/out" "$area/tmp/err")"
    [ ! -s "$area/tmp/out" ] || die "$label: wrote to standard output: $(cat "$area/tmp/out")"
    [ "$(wc -l <"$area/tmp/err")" -eq 1 ] || die "$label: said, on standard error:
$(cat "$area/tmp/err")"
    [ "$(find "$area" ! -path "$area/tmp/*" | sort)" = "$before" ] || die "$label: left files behind"
    echo "$aspect: $label: exits $status: $(cat "$area/tmp/err")"
    cases=$((cases + 1))
}
# The same, where this user is one whom a folder's mode stops.
maybe_unwritable() {
    if $unwritable; then
        check "$@"
    else
        not_run "$1" "no folder's mode stops $(id -un) from writing"
    fi
}

if [ "${2-}" != --in ]; then
    case $aspect in
    bad-input | unprivileged) ;;
    *)
        echo "usage: check-entry-points.sh bad-input|unprivileged" >&2
        exit 2
        ;;
    esac
    # Two areas: the user's, which that user makes and fills, and this
    # one's, which that user may read but not change. As root, nothing is
    # made, changed or read by root in the user's, where the user could
    # swap an entry for a link at any moment; the user's folder itself is
    # made empty in this one's and given to it before it holds anything.
    area=$(mktemp -d)
    chmod 755 "$area"
    # From a folder that nobody may enter, wherever the tree is.
    cd /
    # The user empties its own area; root then removes what is its own.
    trap '[ ! -d "$area/user" ] || as_user sh -c '\''chmod -R u+w "$1" && find "$1" -mindepth 1 -delete'\'' sh "$area/user" || true
        rm -rf "$area"' EXIT
    user=$area/user
    mkdir "$user"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$user"
    mine="$area/root's"
    mkdir "$mine"
    tree="$user/my proj/greetings"
    as_user mkdir "$user/home" "$user/tmp" "$user/my proj" "$tree"
    "$top/scripts/list-sources" | (cd "$top" && tar -cf - -T -) | as_user tar -xf - -C "$tree"
    self=$tree/tests/entry-points/check-entry-points.sh
    if [ "$aspect" = unprivileged ] && [ "$(id -u)" -eq 0 ]; then
        # A build made by root, which nobody may rewrite, and the same with a
        # source changed since root built it.
        built="$mine/built by root"
        mkdir "$built"
        "$top/scripts/list-sources" | (cd "$top" && tar -cf - -T -) | (cd "$built" && tar -xf -)
        (cd "$built" && quietly "$mine/run.log" ./run </dev/null) || die "./run as root failed"
        changed="$mine/changed since root built it"
        cp -a "$built" "$changed"
        touch "$changed/src/greetings.cpp"
    fi
    as_user env HOME="$user/home" TMPDIR="$user/tmp" sh "$self" "$aspect" --in "$user" "$mine"
    if [ "$aspect" = unprivileged ] && [ "$(id -u)" -eq 0 ]; then
        # The checkout that nobody made there, with a command of nobody's in
        # its git configuration, which git runs for "git status". Root's git
        # reads none of that configuration, and root's scripts refuse to
        # build or run code in that tree.
        marker=$area/ran-as
        runuser -u nobody -- git -C "$tree" config core.fsmonitor "id -u >>'$marker'"
        # Bounded: git opens .git/HEAD before it looks at who owns it, and
        # nobody may have made that a FIFO that never answers.
        if [ -n "$(timeout 60 git -C "$tree" rev-parse --show-toplevel 2>/dev/null)" ] ||
            timeout 60 git -C "$tree" status --porcelain >/dev/null 2>&1; then
            die "as root, git takes the checkout that nobody owns for one it may read"
        fi
        [ ! -e "$marker" ] || die "as root, in a checkout nobody owns, git ran nobody's command, as uid $(cat "$marker")"
        refusal=$( (trusted_tree "$tree" ./test) 2>&1) && die "root takes a tree that nobody owns for one it may run"
        case $refusal in
        *"belongs to nobody: run ./test as its owner, or as root in a tree of root's own") ;;
        *) die "root, refusing a tree that nobody owns, said: $refusal" ;;
        esac
        echo "unprivileged: as root, in a checkout nobody owns, git runs none of nobody's configuration, and it refuses the tree: ${refusal#*: }"
        # Root keeps no cache where nobody could swap what is in it: not
        # where HOME or XDG_CACHE_HOME point, as sudo -E leaves them, nor in
        # a folder of nobody's that it is told to use. Nobody makes both.
        runuser -u nobody -- mkdir "$user/nobody's" "$user/nobody's home"
        left=$(env HOME="$user/nobody's home" XDG_CACHE_HOME="$user/nobody's home/.cache" sh -c '
            top=$1 && . "$1/scripts/common.sh" && cache_folder "$2" && printf "%s\n" "$cache_path"' sh "$top" "probe.$$")
        rmdir "$left"
        [ "$left" = "/var/cache/greetings/probe.$$" ] || die "root, with HOME=$user/nobody's home, keeps its cache in $left"
        written=$(runuser -u nobody -- find "$user/nobody's home" -mindepth 1)
        [ -z "$written" ] || die "root, with HOME=$user/nobody's home, wrote into it: $written"
        refusal=$(GREETINGS_CACHE="$user/nobody's/cache" sh -c 'top=$1 && . "$1/scripts/common.sh" && cache_folder roots' \
            sh "$top" 2>&1) && die "root keeps its cache in $user/nobody's/cache, a folder of nobody's"
        case $refusal in
        *"will not keep its cache in $user/nobody's/cache/roots: "*" belongs to nobody;"*) ;;
        *) die "root, told to keep its cache in a folder of nobody's, said: $refusal" ;;
        esac
        runuser -u nobody -- test ! -e "$user/nobody's/cache" || die "root made a cache in a folder of nobody's"
        echo "unprivileged: as root, the cache is /var/cache/greetings whatever HOME says, and told to use a folder of nobody's, it says: ${refusal#*: }"
    fi
    exit 0
fi
area=$3
mine=$4
tree="$area/my proj/greetings"
cd "$area"

case $aspect in
unprivileged)
    log="$area/log"
    (cd "$tree" && quietly "$log" cmake --workflow --preset gcc) || die "the gcc preset's suite failed as $(id -un)"
    grep 'tests passed' "$log"
    (cd "$tree" && quietly "$log" sh -c 'bench/run --quick "$1/results" &&
        bench/report "$1/results" --markdown "$1/page.md" --svg "$1/plot.svg"' sh "$area") ||
        die "the benchmark's quick mode failed as $(id -un)"
    echo "unprivileged: $(tr '\n' ' ' <"$area/page.md" | grep -o 'Page faults: [^.]*' | head -n 1)"
    # The release and the package, made from a checkout of the copy, into
    # folders whose names hold blanks.
    make_checkout
    # OUTDIR may be a folder in one this user cannot write.
    outdir="$area/read-only parent/release out"
    mkdir -p "$outdir"
    chmod 555 "$area/read-only parent"
    # It checks that the release is made, whatever the archive offers today:
    # tests/tarballs checks the refusal of outdated libraries. The aarch64
    # tarball needs root.
    (cd "$tree" && GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 quietly "$log" scripts/release --arch x86_64 "$outdir") ||
        die "scripts/release failed as $(id -un)"
    chmod 755 "$area/read-only parent"
    (cd "$outdir" && sha256sum -c SHA256SUMS) || die "the release's checksums do not hold"
    # Without the tests, which the gcc preset's suite above ran as this user.
    (cd "$tree" && DEB_BUILD_OPTIONS=nocheck quietly "$log" scripts/package "$area/package out") ||
        die "scripts/package failed as $(id -un)"
    ls "$area/package out"/*.deb
    if [ -x "$mine/built by root/build/default/greetings" ]; then
        holds_the_dialogue "$mine/built by root/run" || die "./run on root's build said: $dialogue_said"
        echo "unprivileged: ./run runs the program root built, as $(id -un)"
        # Where root's build needs building again, or another preset needs
        # a folder of its own in root's build/, this user is told why not.
        check "./run, a source changed since root built it" 1 "$mine/changed since root built it/run"
        check "./test, in a tree root built" 1 sh -c 'cd "$1" && ./test gcc' sh "$mine/built by root"
    fi
    echo "unprivileged: the gcc preset's suite, the benchmark's quick mode, the release and the package pass as $(id -un), under '$tree'"
    ;;

bad-input)
    files="$area/some files"
    mkdir "$files" "$files/not empty" "$files/read only" "$files/not empty/SHA256SUMS"
    : >"$files/a file"
    : >"$files/not empty/x"
    chmod 555 "$files/read only"
    # A tree that is a checkout, for scripts/release; a copy of the scripts
    # alone, which is no source tree.
    make_checkout
    mkdir "$area/no checkout"
    cp -R "$tree/scripts" "$area/no checkout/"
    # The newest committed benchmark results, for bench/report's cases. The
    # source tarball leaves them out; the cases that need them skip there.
    results=$(find "$tree/bench/results" -mindepth 1 -maxdepth 1 -type d ! -name '.*' 2>/dev/null |
        sort | tail -n 1)
    if [ -n "$results" ]; then
        cp -R "$results" "$area/partial results"
        rm "$area/partial results/startup.2.csv"
    fi
    mkdir "$area/only python"
    ln -s "$(command -v python3)" "$area/only python/python3"
    unwritable=true
    if touch "$files/read only/x" 2>/dev/null; then
        rm "$files/read only/x"
        unwritable=false # a user whom no folder's mode stops
    fi

    check "./test, two presets" 2 ./test gcc sanitize
    check "./test, no such preset" 2 ./test nope
    check "./run, its build folder a file" 1 sh -c ': >build; ./run; status=$?; rm build; exit $status'
    check "prepare-machine, no command" 2 scripts/prepare-machine
    check "prepare-machine, two commands" 2 scripts/prepare-machine run test
    check "prepare-machine, no such command" 2 scripts/prepare-machine nope
    # The release of the x86-64 tarball alone, which this user can make.
    for script in package "release --arch x86_64"; do
        # shellcheck disable=SC2086 # the script and its options, a word each
        set -- scripts/$script
        check "$script, no OUTDIR" 2 "$@"
        check "$script, two OUTDIRs" 2 "$@" "$files/out" "$files/out2"
        check "$script, OUTDIR a file" 1 "$@" "$files/a file"
        check "$script, OUTDIR under a file" 1 "$@" "$files/a file/out"
        maybe_unwritable "$script, OUTDIR in a read-only folder" 1 "$@" "$files/read only/out"
    done
    check "release, no source tree" 1 "$area/no checkout/scripts/release" --arch x86_64 "$files/out"
    check "release, a folder where SHA256SUMS goes" 1 scripts/release --arch x86_64 "$files/not empty"
    check "release, no such architecture" 2 scripts/release --arch i386 "$files/out"
    check "release, --arch and nothing after it" 2 scripts/release --arch
    check "release, no such option" 2 scripts/release --fast "$files/out"
    # Where no Debian root can be made for the aarch64 tarball, as a user
    # without subordinate ids: stopped at once, not by an outdated library,
    # nor once the x86-64 tarball is made. (Asking that makes no namespace.)
    if ! has_subids; then
        check "release, the whole release where no root can be made" 1 \
            env GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 scripts/release "$files/out"
        check "release, the aarch64 tarball where no root can be made" 1 scripts/release --arch aarch64 "$files/out"
    fi
    check "bench/run, two RESULTS" 2 bench/run --quick "$files/r1" "$files/r2"
    check "bench/run, no such option" 2 bench/run --fast
    check "bench/run, RESULTS a file" 1 bench/run --quick "$files/a file"
    check "bench/run, RESULTS not empty" 1 bench/run --quick "$files/not empty"
    check "bench/run, RESULTS under a file" 1 bench/run --quick "$files/a file/r"
    maybe_unwritable "bench/run, RESULTS in a read-only folder" 1 bench/run --quick "$files/read only/r"
    check "bench/run, a full run of a changed tree" 1 sh -c 'echo >>README.md; bench/run; status=$?;
        git checkout -q README.md; exit $status'
    check "bench/report, RESULTS a file" 1 bench/report "$files/a file"
    if [ -n "$results" ]; then
        check "bench/report, a file missing from RESULTS" 1 bench/report "$area/partial results" \
            --markdown "$files/page.md" --svg "$files/plot.svg"
        check "bench/report, the page in no folder" 1 bench/report "$results" \
            --markdown "$files/no folder/page.md" --svg "$files/plot.svg"
        maybe_unwritable "bench/report, the plot in a read-only folder" 1 bench/report "$results" \
            --markdown "$files/page.md" --svg "$files/read only/plot.svg"
        check "bench/report, no callgrind_annotate" 1 env PATH="$area/only python" \
            bench/report "$results" --markdown "$files/page.md" --svg "$files/plot.svg"
    else
        not_run "bench/report on committed results" "inherent to the source tarball: it leaves them out"
    fi
    if [ -f "$tree/debian/tests/black-box" ]; then
        check "black-box, no program" 1 env GREETINGS_PROGRAM="$files/none" debian/tests/black-box
        check "black-box, a program not executable" 1 env GREETINGS_PROGRAM="$files/a file" debian/tests/black-box
        check "black-box, outside the tree" 1 sh -c 'cd .. && greetings/debian/tests/black-box'
    else
        not_run "debian/tests/black-box's bad inputs" "inherent to the release's source tarball: it leaves the Debian packaging out"
    fi
    echo "bad-input: $cases cases, each one line and a non-zero status, nothing left behind"
    ;;
esac
