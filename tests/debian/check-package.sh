#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages as scripts/package builds them on this machine, checked
# as users, sponsors and Debian's tools see them, one aspect per call:
#   stage STAGE               build them with scripts/package into STAGE/debs and
#                             unpack them into STAGE/root and STAGE/debug
#   odd-path STAGE            with TMPDIR in a folder whose name holds a blank
#                             and a command in backquotes, which a shell
#                             evaluating it would run, scripts/package
#                             builds the stage's files, and its tests pass;
#                             nothing is written elsewhere
#   lintian STAGE             this machine's lintian, pedantic, with
#                             information and experimental tags, finds nothing
#                             to say of the .changes and all it names but what
#                             tests/debian/debian-tools.sh tolerates, by its
#                             version, and exits 0 or 2, its verdict
#   contents STAGE            every file scripts/package writes; the files users
#                             get, a stripped program, the fields, the maintainer
#   debug-symbols STAGE       the -dbgsym package holds the debug file for the
#                             program's build ID, and gdb finds main's line with it
#   same-program STAGE BUILD  the packaged program's loaded code and data are
#                             those of the plain build into BUILD, from a copy
#                             of the source in a folder as odd as the stage's,
#                             with the flags dpkg-buildflags gives debian/rules;
#                             only the build ID may differ
#   build-options STAGE       the program is compiled at dpkg-buildflags' -O2,
#                             and its compile and link lines carry no flag twice;
#                             DEB_BUILD_OPTIONS="noopt nocheck" builds without the
#                             optimiser and without the tests, which the default
#                             build runs
#   blhc STAGE                blhc finds every compile and link line of the
#                             build log carrying dpkg-buildflags' flags
#   link STAGE                the packaged program is linked as the package
#                             links it, the C++ runtime shared (check-link.sh,
#                             with the debug package's symbols)
#   orig STAGE RELEASE        the .orig tarball is the release's source tarball
#                             in RELEASE, byte for byte
#   reprotest STAGE           reprotest builds the package again with
#                             scripts/package, from the Debian source package
#                             unpacked, varying all it can here (the build's
#                             path, time, kernel, locale, time zone, umask,
#                             file order, host name, home, PATH, CPUs and
#                             environment, CC=gcc and CXX=g++ among it),
#                             without the tests: the packages and the source
#                             package are the stage's bytes
#   autopkgtest STAGE         the package's DEP-8 test passes in a clean root
#                             of this machine's Debian release
#   piuparts STAGE            piuparts installs and purges the package in such a
#                             root, leaving it as it was
# The last two need Debian roots, and skip, saying why, where they cannot be
# made or entered here; piuparts also needs root.
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
aspect=$1
stage=$2
shift 2
script_name=$aspect
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
# shellcheck source=tests/debian/debian-tools.sh
. "$top/tests/debian/debian-tools.sh"
program=$stage/root/usr/bin/greetings
# A folder name that a shell splitting or evaluating it would get wrong. (No
# quote: one in TMPDIR stops CMake from reading g++'s own link paths, which
# name its temporary files; nor a "$", which make reads as its own in the
# paths that dh hands it. Neither is this project's to mend.)
# shellcheck disable=SC2016 # the name is what it says
odd_name='odd path `touch pwned`'

# The path of the one package in DIR whose file name starts with PREFIX.
package_in() {
    set -- "$1"/"$2"_*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        die "expected one $2 package in ${1%/*}"
    fi
    printf '%s\n' "$1"
}

case $aspect in
stage)
    rm -rf "$stage"
    mkdir -p "$stage"
    "$top/scripts/package" "$stage/debs"
    dpkg-deb -x "$(package_in "$stage/debs" greetings)" "$stage/root"
    dpkg-deb -x "$(package_in "$stage/debs" greetings-dbgsym)" "$stage/debug"
    ;;

odd-path)
    # scripts/package with TMPDIR in a folder whose name a shell would split
    # or run, from that folder: the same package, whose tests pass, and
    # nothing written elsewhere or left behind.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    tmp=$scratch/$odd_name
    mkdir "$tmp"
    (cd "$tmp" && TMPDIR=$tmp "$top/scripts/package" "$tmp/debs") >/dev/null ||
        die "scripts/package fails with TMPDIR=$tmp"
    files() { dpkg-deb -c "$(package_in "$1" greetings)" | awk '{ print $NF }'; }
    [ "$(files "$tmp/debs")" = "$(files "$stage/debs")" ] ||
        die "built with TMPDIR=$tmp, the package holds: $(files "$tmp/debs" | tr '\n' ' ')"
    grep -q '100% tests passed' "$tmp"/debs/*.build || die "built with TMPDIR=$tmp, the package's tests did not pass"
    rm -rf "$tmp/debs"
    [ -z "$(ls -A "$tmp")" ] || die "scripts/package left files in $tmp"
    written=$(cd "$scratch" && find . -mindepth 1 ! -path "./$odd_name" ! -path "./$odd_name/*")
    [ -z "$written" ] || die "a shell split or ran a folder's name, and wrote: $(echo "$written" | tr '\n' ' ')"
    echo "odd-path: a package build with TMPDIR=$tmp passes its tests and makes the same package; nothing else is written"
    ;;

lintian)
    # lintian leaves files of its own in TMPDIR: a scratch folder's.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    status=0
    TMPDIR=$scratch lintian --pedantic -I -E --show-overrides --fail-on error,warning,info,pedantic,experimental \
        "$stage"/debs/*.changes >"$stage/lintian.out" 2>"$stage/lintian.err" || status=$?
    # 2 is its verdict on the tags; anything else, that it could not run.
    if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
        cat "$stage/lintian.err" >&2
        die "lintian exited with $status"
    fi
    lintian_verdict "$stage/lintian.out" "$(dpkg-query -W -f='${Version}' lintian)"
    echo "lintian: nothing else to report on" "$stage"/debs/*.changes "and all it names"
    ;;

contents)
    deb=$(package_in "$stage/debs" greetings)
    version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
    upstream=${version%-*}
    arch=$(dpkg-architecture -q DEB_HOST_ARCH)
    written=$(cd "$stage/debs" && LC_ALL=C ls)
    expected=$(printf '%s\n' "greetings-dbgsym_${version}_$arch.deb" "greetings_$upstream.orig.tar.xz" \
        "greetings_$version.debian.tar.xz" "greetings_$version.dsc" "greetings_${version}_$arch.build" \
        "greetings_${version}_$arch.buildinfo" "greetings_${version}_$arch.changes" \
        "greetings_${version}_$arch.deb" | LC_ALL=C sort)
    [ "$written" = "$expected" ] || die "scripts/package wrote:
$written
instead of:
$expected"
    files=$(dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ { print $NF }' | sort)
    expected='./usr/bin/greetings
./usr/share/doc/greetings/changelog.Debian.gz
./usr/share/doc/greetings/changelog.gz
./usr/share/doc/greetings/copyright
./usr/share/lintian/overrides/greetings
./usr/share/man/man1/greetings.1.gz'
    [ "$files" = "$expected" ] || die "the package holds:
$files
instead of:
$expected"
    sections=$(readelf --wide --section-headers "$program")
    for section in .symtab .debug_info .comment; do
        ! printf '%s\n' "$sections" | grep -q " $section " || die "the program keeps its $section section"
    done
    [ "$(dpkg-deb -f "$deb" Section)" = utils ] || die "the package's section is not utils"
    # The maintainer is debian/control's, whoever signs the changelog.
    maintainer=$(sed -n 's/^Maintainer: //p' "$top/debian/control")
    for package in "$stage"/debs/*.deb; do
        [ "$(dpkg-deb -f "$package" Maintainer)" = "$maintainer" ] ||
            die "${package##*/} is not maintained by $maintainer"
    done
    [ -n "$(dpkg-deb -f "$deb" Description | sed 1d)" ] || die "the package has no extended description"
    copyright=$stage/root/usr/share/doc/greetings/copyright
    head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        die "the copyright file is not in the machine-readable format"
    ! grep -q '/usr/share/doc/' "$copyright" || die "the copyright file points into another package's documentation"
    echo "contents: $written"
    # The upstream changelog, as users of the release read it.
    gzip -dc "$stage/root/usr/share/doc/greetings/changelog.gz" | cmp -s - "$top/CHANGELOG.md" ||
        die "the package's changelog.gz is not CHANGELOG.md"
    echo "contents: $deb holds the program, stripped, its manual page, copyright and both changelogs"
    ;;

debug-symbols)
    debug=$(debug_file "$program" "$stage/debug")
    [ -n "$debug" ] || die "the program has no build ID"
    [ -f "$debug" ] || die "the debug package lacks ${debug#"$stage/debug/"}"
    # Run from the top of the source tree, gdb finds the source with no
    # substitute-path, and shows main's first lines from it.
    where=$(cd "$top" && gdb -batch -nx -iex "set debug-file-directory $stage/debug/usr/lib/debug" \
        -ex 'info line main' -ex 'list main' "$program" 2>&1)
    line=$(printf '%s\n' "$where" | sed -n 's|^Line \([0-9]*\) of "\(\./\)*src/greetings\.cpp".*|\1|p')
    [ -n "$line" ] || die "gdb does not place main in src/greetings.cpp, relative to the source tree: $where"
    # main starts at the brace after its head, in the program's one source file.
    [ "$(sed -n "$((line - 1)),${line}p" "$top/src/greetings.cpp")" = "int main()
{" ] || die "gdb places main at line $line of src/greetings.cpp"
    printf '%s\n' "$where" | grep -q "^$((line - 1))[[:space:]]*int main()$" ||
        die "gdb does not show the source from the top of the tree: $where"
    echo "debug-symbols: ${debug#"$stage/debug/"}; gdb: $where"
    ;;

same-program)
    build=$1
    rm -rf "$build"
    # From a copy of the source in a folder that a shell would split or run.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    source=$scratch/$odd_name
    mkdir "$source"
    "$top/scripts/list-sources" | (cd "$top" && tar -cf - -T -) | tar -xf - -C "$source"
    # The flags debian/rules exports, as dpkg-buildflags turns them into
    # CXXFLAGS and LDFLAGS, and as debhelper hands them to CMake.
    # Each is read as data, one at a time: no shell evaluates what they hold.
    flag() {
        # shellcheck disable=SC2016 # make expands the variable
        (cd "$source" && printf 'greetings-flag:\n\t@dpkg-buildflags --get $(GREETINGS_FLAG)\n' |
            make --no-print-directory -s -f debian/rules -f - greetings-flag GREETINGS_FLAG="$1") ||
            die "dpkg-buildflags gives debian/rules no $1"
    }
    cxxflags=$(flag CXXFLAGS)
    cppflags=$(flag CPPFLAGS)
    ldflags=$(flag LDFLAGS)
    (cd "$source" && CXXFLAGS="$cxxflags $cppflags" LDFLAGS=$ldflags cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None \
        >/dev/null && cmake --build "$build" >/dev/null) || die "the plain build fails in $source"
    written=$(cd "$scratch" && find . -mindepth 1 ! -path "./$odd_name" ! -path "./$odd_name/*")
    [ -z "$written" ] || die "a shell split or ran the name of $source, and wrote: $(echo "$written" | tr '\n' ' ')"
    tested=$build/greetings
    allocated() {
        readelf --wide --section-headers "$1" | sed -n 's/^ *\[ *[0-9]*\] //p' |
            awk '$7 ~ /A/ && $1 != ".note.gnu.build-id" { print $1 }'
    }
    sections=$(allocated "$tested")
    [ "$sections" = "$(allocated "$program")" ] || die "the packaged program's sections are not the tested build's"
    differing=
    for section in $sections; do
        objcopy -O binary --only-section="$section" "$tested" "$scratch/tested"
        objcopy -O binary --only-section="$section" "$program" "$scratch/packaged"
        cmp -s "$scratch/tested" "$scratch/packaged" || differing="$differing $section"
    done
    [ -z "$differing" ] || die "the packaged program differs from $tested in:$differing"
    echo "same-program: $program has the code and data of $tested, built in $source, in" "$(printf '%s ' "$sections" | tr '\n' ' ')"
    ;;

reprotest)
    # What reprotest can vary here: fileordering needs FUSE, domain_host a
    # namespace of its own, which a container may not give; user_group is
    # left out everywhere, as reprotest 0.7.23 runs the build as another
    # user with "sudo -h localhost", which Debian 12's sudo refuses.
    scratch=$(mktemp -d)
    trap 'fusermount3 -u -q "$scratch/disordered" 2>/dev/null || true; rm -rf "$scratch"' EXIT
    not_run "reprotest's variation user_group" \
        "inherent to reprotest 0.7.23 with Debian 12's sudo: it runs the build as another user with sudo -h localhost, which sudo refuses"
    variations=-user_group
    mkdir "$scratch/ordered" "$scratch/disordered"
    if ! said=$(disorderfs "$scratch/ordered" "$scratch/disordered" 2>&1); then
        variations="$variations,-fileordering"
        not_run "reprotest's variation fileordering" "disorderfs cannot mount: $(printf '%s\n' "$said" | tail -n 1)"
    else
        fusermount3 -u "$scratch/disordered"
    fi
    if [ "$(id -u)" -eq 0 ]; then set -- unshare --uts true; else set -- unshare --map-root-user --uts true; fi
    if ! said=$("$@" 2>&1); then
        variations="$variations,-domain_host"
        not_run "reprotest's variation domain_host" "no namespace of its own for the host name: unshare: $said"
    fi
    # The stage's own build is the control; the rebuild is the Debian source
    # package unpacked, built by scripts/package there, without the tests,
    # whose children a preloaded libfaketime would change.
    mkdir -p "$scratch/control/source-root/out" "$scratch/source"
    cp "$stage"/debs/*.deb "$stage"/debs/*.dsc "$stage"/debs/*.tar.* "$scratch/control/source-root/out/"
    quietly "$scratch/unpack.log" dpkg-source -x "$stage"/debs/*.dsc "$scratch/source/greetings" ||
        die "dpkg-source cannot unpack the source package"
    set -- "$scratch"/source/*
    reprotest --verbosity 1 --variations="+all,$variations" \
        '--vary=environment.variables+=DEB_BUILD_OPTIONS=nocheck;CC=gcc;CXX=g\+\+' \
        --control-build "$scratch/control" --store-dir "$scratch/store" -c 'scripts/package out' \
        "$1" 'out/*.deb out/*.dsc out/*.tar.*' -- null >"$scratch/log" 2>&1 || {
        grep -v '^ ' "$scratch/log" | tail -n 40 >&2
        head -n 200 "$scratch/store/experiment-1.diffoscope.out" >&2 2>/dev/null || true
        die "reprotest: the package built again differs, or its build failed"
    }
    grep -q '^Reproduction successful' "$scratch/log" || die "reprotest says no reproduction was made"
    sed -n 's/^INFO:reprotest:build "experiment-1": //p' "$scratch/log"
    sed -n '/^No differences in/,$p' "$scratch/log" | grep -E '^(No differences|[0-9a-f]{64} )'
    ;;

build-options)
    plain=$(ls "$stage"/debs/*.build)
    again=$(mktemp -d)
    trap 'rm -rf "$again"' EXIT
    DEB_BUILD_OPTIONS="noopt nocheck" "$top/scripts/package" "$again" >/dev/null
    options=$(ls "$again"/*.build)
    compile_line() { grep -E -- '-c [^ ]*/src/greetings\.cpp$' "$1"; }
    link_line() { grep -E -- ' CMakeFiles/greetings\.dir/src/greetings\.cpp\.o -o greetings( |$)' "$1"; }
    # The last -O on the line that compiles the program is the one in effect.
    level() { compile_line "$1" | grep -o -- ' -O[0-3s]' | tail -n 1 | tr -d ' '; }
    [ "$(level "$plain")" = -O2 ] || die "the default package build compiles with '$(level "$plain")', not -O2"
    [ "$(level "$options")" = -O0 ] || die "noopt compiles with '$(level "$options")', not -O0"
    for line in compile link; do
        [ "$("${line}_line" "$plain" | wc -l)" -eq 1 ] || die "no one $line line of the program in $plain"
        # -Xlinker hands the next word to the linker: the two are one flag.
        twice=$("${line}_line" "$plain" | sed 's/-Xlinker /-Xlinker=/g' | tr ' ' '\n' | grep -- '^-' | sort | uniq -d |
            tr '\n' ' ')
        [ -z "$twice" ] || die "the program's $line line carries these flags twice: $twice"
    done
    grep -q '100% tests passed' "$plain" || die "the default package build ran no tests"
    ! grep -qE 'ctest|greetings_tests' "$options" || die "nocheck still builds or runs the tests"
    echo "build-options: the program's compile line: $(compile_line "$plain")"
    echo "build-options: its link line: $(link_line "$plain")"
    echo "build-options: -O2 and the tests by default, each flag once; noopt: -O0; nocheck: no tests"
    ;;

orig)
    release=$1
    orig=$(ls "$stage"/debs/*.orig.tar.xz)
    upstream=$(basename "$orig" .orig.tar.xz)
    cmp "$orig" "$release/${upstream%_*}-${upstream#*_}.tar.xz" ||
        die "the package's $orig is not the release's source tarball"
    echo "orig: ${orig##*/} is the release's ${upstream%_*}-${upstream#*_}.tar.xz, byte for byte"
    ;;

autopkgtest)
    roots_possible || skip "$roots_missing"
    debian_root "$host_suite" "$host_arch"
    privately autopkgtest --apt-upgrade "$stage"/debs/*.dsc "$(package_in "$stage/debs" greetings)" \
        -- unshare --tarball="$debian_root_tarball" >"$stage/autopkgtest.log" 2>&1 || {
        tail -n 60 "$stage/autopkgtest.log" >&2
        die "the package's autopkgtest fails in ${debian_root_tarball##*/}"
    }
    sed -n '/@@@ summary/,$p' "$stage/autopkgtest.log"
    ;;

piuparts)
    [ "$(id -u)" -eq 0 ] || skip "piuparts needs root"
    roots_possible || skip "$roots_missing"
    # Its mounts in a namespace of their own, so that none outlives it.
    said=$(unshare --mount true 2>&1) || skip "piuparts mounts in its root, and no mount namespace can be made here: $said"
    debian_root "$host_suite" "$host_arch"
    # The upgrade, from this package to its binary-only rebuild, is ./test all's.
    privately unshare --mount --propagation private piuparts --basetgz="$debian_root_tarball" --keep-sources-list \
        --no-upgrade-test "$(package_in "$stage/debs" greetings)" >"$stage/piuparts.log" 2>&1 || {
        tail -n 60 "$stage/piuparts.log" >&2
        die "piuparts fails in ${debian_root_tarball##*/}"
    }
    grep -q 'PASS: Installation and purging test' "$stage/piuparts.log" ||
        die "piuparts passed, but ran no installation and purging test"
    grep -E 'PASS: ' "$stage/piuparts.log" | sed 's/^[0-9hms.]* INFO: /piuparts: /' | sort -u
    ;;

blhc)
    blhc_verdict "$(ls "$stage"/debs/*.build)"
    ;;

link)
    # As the package links it, main read through the debug package.
    sh "$top/tests/check-link.sh" --symbols "$(debug_file "$program" "$stage/debug")" shared "$program"
    ;;

*)
    die "no such aspect"
    ;;
esac
