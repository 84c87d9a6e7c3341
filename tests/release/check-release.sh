#!/bin/sh
# SPDX-License-Identifier: MIT
# The upstream release as a distribution checks one, one aspect per call:
#   stage STAGE            make it with scripts/release into STAGE/out
#   checksums STAGE        SHA256SUMS holds both tarballs, and sha256sum -c agrees
#   reproducible STAGE     a release from a clone in another folder, under another
#                          umask and time zone, is byte for byte the same
#   distcheck STAGE        the source tarball, unpacked into a folder with no git,
#                          configures, builds and passes the test suite
#   binary STAGE TESTED    the binary tarball holds TESTED, the tested default
#                          build as installed stripped, its manual page, LICENSE
#                          and release/README.md, and nothing else
#   chroot STAGE           the program holds the dialogue alone in an empty root
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
aspect=$1
stage=${2-}
script_name=$aspect
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
version=$(project_version <"$top/CMakeLists.txt")
source_tarball=greetings-$version.tar.xz
binary_name=greetings-$version-x86_64-linux

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

case $aspect in
stage)
    rm -rf "$stage"
    mkdir -p "$stage"
    "$top/scripts/release" "$stage/out"
    ;;

checksums)
    [ "$(cut -d' ' -f3 "$stage/out/SHA256SUMS")" = "$source_tarball
$binary_name.tar.xz" ] || die "SHA256SUMS does not list both tarballs"
    (cd "$stage/out" && sha256sum -c SHA256SUMS)
    ;;

reproducible)
    mkdir "$scratch/elsewhere"
    git clone -q "$top" "$scratch/elsewhere/checkout"
    (umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 \
        "$scratch/elsewhere/checkout/scripts/release" "$scratch/again") >/dev/null
    for file in "$source_tarball" "$binary_name.tar.xz" SHA256SUMS; do
        cmp "$stage/out/$file" "$scratch/again/$file" || die "$file differs when made again"
    done
    echo "reproducible:"
    cat "$stage/out/SHA256SUMS"
    ;;

distcheck)
    xz -dc "$stage/out/$source_tarball" | tar -xf - -C "$scratch"
    [ "$(ls "$scratch")" = "greetings-$version" ] || die "the source tarball has not one top folder"
    tree=$scratch/greetings-$version
    [ ! -e "$tree/.git" ] || die "the source tarball holds .git"
    # GIT_DIR points nowhere, so nothing can find the checkout this runs in.
    (cd "$tree" && GIT_DIR=/nonexistent GIT_CEILING_DIRECTORIES=$scratch \
        quietly "$scratch/log" cmake --workflow --preset gcc) ||
        die "the unpacked source tarball does not build and pass its tests"
    grep 'tests passed' "$scratch/log"
    ;;

binary)
    tested=$3
    xz -dc "$stage/out/$binary_name.tar.xz" | tar -xf - -C "$scratch"
    files=$(cd "$scratch" && find . ! -type d | LC_ALL=C sort)
    expected="./$binary_name/LICENSE
./$binary_name/README.md
./$binary_name/bin/greetings
./$binary_name/share/man/man1/greetings.1"
    [ "$files" = "$expected" ] || die "the binary tarball holds:
$files
instead of:
$expected"
    cmp "$tested" "$scratch/$binary_name/bin/greetings" || die "its program is not the tested build $tested"
    cmp "$top/src/greetings.1" "$scratch/$binary_name/share/man/man1/greetings.1" || die "its manual page differs"
    cmp "$top/release/README.md" "$scratch/$binary_name/README.md" || die "its README is not release/README.md"
    echo "binary: $binary_name.tar.xz holds $tested, byte for byte"
    ;;

chroot)
    [ "$(id -u)" -eq 0 ] || {
        echo "chroot needs root"
        exit 77
    }
    xz -dc "$stage/out/$binary_name.tar.xz" | tar -xf - -C "$scratch" "$binary_name/bin/greetings"
    root=$scratch/root
    mkdir "$root"
    cp "$scratch/$binary_name/bin/greetings" "$root/"
    said=$(printf 'abc\n' | chroot "$root" /greetings) || die "the program failed in an empty root"
    [ "$said" = "Enter Your Name
hello world
greetings from abc" ] || die "in an empty root the program said: $said"
    echo "chroot: the dialogue, in a root holding nothing but the program"
    ;;

*)
    die "no such aspect"
    ;;
esac
