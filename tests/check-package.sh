#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages as users get them, one aspect per call:
#   stage STAGE               build them with scripts/package into STAGE/debs and
#                             unpack them into STAGE/root and STAGE/debug
#   lintian STAGE             lintian, pedantic, with information and experimental
#                             tags, finds nothing to say
#   contents STAGE            the files users get, a stripped program, the fields,
#                             the changelog's signer as both packages' maintainer
#   built-using STAGE CXX RUNTIME
#                             Built-Using names the source packages, as dpkg-query
#                             has them here, of what CXX links statically with
#                             RUNTIME: the C library, the C++ runtime, libgcc
#   debug-symbols STAGE       the -dbgsym package holds the debug file for the
#                             program's build ID, and gdb finds main's line with it
#   same-program STAGE TESTED the packaged program's loaded code and data are the
#                             tested build's; only its unwind tables and build ID
#                             may differ, as the package is built with -g
#   reproducible STAGE        a second build, in another folder under another umask,
#                             time zone and locale, gives byte-identical packages
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
aspect=$1
stage=$2
shift 2
program=$stage/root/usr/bin/greetings

fail() {
    echo "$aspect: $*" >&2
    exit 1
}

# The path of the one package in DIR whose file name starts with PREFIX.
package_in() {
    set -- "$1"/"$2"_*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        fail "expected one $2 package in ${1%/*}"
    fi
    printf '%s\n' "$1"
}

# The source package and version of the Debian package holding FILE.
source_of() {
    owner=$(dpkg-query -S "$(realpath "$1")" | sed -n 's/^\([^:, ]*\)\(:[^:]*\)\{0,1\}: .*/\1/p' | head -n 1)
    [ -n "$owner" ] || fail "no Debian package holds $1"
    dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "$owner"
}

case $aspect in
stage)
    rm -rf "$stage"
    mkdir -p "$stage"
    "$top/scripts/package" "$stage/debs"
    dpkg-deb -x "$(package_in "$stage/debs" greetings)" "$stage/root"
    dpkg-deb -x "$(package_in "$stage/debs" greetings-dbgsym)" "$stage/debug"
    ;;

lintian)
    status=0
    tags=$(lintian --pedantic -I -E --fail-on error,warning,info,pedantic,experimental \
        "$stage"/debs/*.deb 2>"$stage/lintian.err") || status=$?
    if [ "$status" -ne 0 ] || [ -n "$tags" ]; then
        printf '%s\n' "$tags" >&2
        cat "$stage/lintian.err" >&2
        fail "lintian exited with $status"
    fi
    echo "lintian: nothing to report on" "$stage"/debs/*.deb
    ;;

contents)
    deb=$(package_in "$stage/debs" greetings)
    files=$(dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ { print $NF }' | sort)
    expected='./usr/bin/greetings
./usr/share/doc/greetings/changelog.gz
./usr/share/doc/greetings/copyright
./usr/share/lintian/overrides/greetings
./usr/share/man/man1/greetings.1.gz'
    [ "$files" = "$expected" ] || fail "the package holds:
$files
instead of:
$expected"
    sections=$(readelf --wide --section-headers "$program")
    for section in .symtab .debug_info .comment; do
        ! printf '%s\n' "$sections" | grep -q " $section " || fail "the program keeps its $section section"
    done
    [ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "the package's section is not utils"
    signer=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Maintainer)
    for package in "$stage"/debs/*.deb; do
        [ "$(dpkg-deb -f "$package" Maintainer)" = "$signer" ] ||
            fail "${package##*/} is not maintained by $signer, who signs the changelog"
    done
    [ -n "$(dpkg-deb -f "$deb" Description | sed 1d)" ] || fail "the package has no extended description"
    copyright=$stage/root/usr/share/doc/greetings/copyright
    head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file is not in the machine-readable format"
    # What the program carries inside must be named where its licences are.
    for name in $(dpkg-deb -f "$deb" Built-Using | sed 's/ ([^)]*)//g; s/,/ /g'); do
        grep -q "(source package $name)" "$copyright" || fail "the copyright file does not name $name"
    done
    echo "contents: $deb holds the program, stripped, its manual page, copyright and changelog"
    ;;

built-using)
    cxx=$1
    runtime=$2
    deb=$(package_in "$stage/debs" greetings)
    actual=$(dpkg-deb -f "$deb" Built-Using | sed 's/, /\n/g' | sort)
    expected=$(for library in libc.a "$runtime.a" libgcc.a libgcc_eh.a; do
        source_of "$("$cxx" "-stdlib=$runtime" -print-file-name="$library")"
    done | sort -u)
    [ "$actual" = "$expected" ] || fail "Built-Using says:
$actual
where dpkg-query has:
$expected"
    echo "built-using: $(dpkg-deb -f "$deb" Built-Using)"
    ;;

debug-symbols)
    build_id=$(readelf --notes "$program" | sed -n 's/^ *Build ID: *//p')
    [ -n "$build_id" ] || fail "the program has no build ID"
    debug_file=$(echo "$build_id" | sed 's|^\(..\)\(.*\)|usr/lib/debug/.build-id/\1/\2.debug|')
    [ -f "$stage/debug/$debug_file" ] || fail "the debug package lacks $debug_file"
    where=$(gdb -batch -nx -iex "set debug-file-directory $stage/debug/usr/lib/debug" \
        -ex 'info line main' "$program" 2>&1)
    line=$(printf '%s\n' "$where" | sed -n 's|^Line \([0-9]*\) of "[^"]*/src/greetings\.cpp".*|\1|p')
    [ -n "$line" ] || fail "gdb does not place main in src/greetings.cpp: $where"
    # main starts at the brace after its head, in the program's one source file.
    [ "$(sed -n "$((line - 1)),${line}p" "$top/src/greetings.cpp")" = "int main()
{" ] || fail "gdb places main at line $line of src/greetings.cpp"
    echo "debug-symbols: $debug_file; gdb: $where"
    ;;

same-program)
    tested=$1
    allocated() {
        readelf --wide --section-headers "$1" | sed -n 's/^ *\[ *[0-9]*\] //p' |
            awk '$7 ~ /A/ && $1 !~ /^(\.eh_frame|\.eh_frame_hdr|\.note\.gnu\.build-id)$/ { print $1 }'
    }
    sections=$(allocated "$tested")
    [ "$sections" = "$(allocated "$program")" ] || fail "the packaged program's sections are not the tested build's"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    differing=
    for section in $sections; do
        objcopy -O binary --only-section="$section" "$tested" "$scratch/tested"
        objcopy -O binary --only-section="$section" "$program" "$scratch/packaged"
        cmp -s "$scratch/tested" "$scratch/packaged" || differing="$differing $section"
    done
    [ -z "$differing" ] || fail "the packaged program differs from $tested in:$differing"
    echo "same-program: $program has the code and data of $tested in" "$(printf '%s ' "$sections" | tr '\n' ' ')"
    ;;

reproducible)
    again=$(mktemp -d)
    trap 'rm -rf "$again"' EXIT
    (umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8 \
        "$top/scripts/package" "$again/debs") >/dev/null
    differing=
    for first in "$stage"/debs/*.deb; do
        second=$again/debs/${first##*/}
        sha256sum "$first" "$second"
        cmp -s "$first" "$second" || differing="$differing $second"
    done
    [ "$(ls "$stage/debs")" = "$(ls "$again/debs")" ] || fail "the two builds made different packages"
    [ -n "$differing" ] || exit 0
    for second in $differing; do
        # diffoscope names what differs, down to the bytes inside the program.
        diffoscope --text - "$stage/debs/${second##*/}" "$second" | head -n 200 >&2 || true
    done
    fail "not byte for byte the same:$differing"
    ;;

*)
    fail "no such aspect"
    ;;
esac
