#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the inner shells expand their own words
# Usage: check-architectures.sh package|default ARCH STAGE
# greetings built for ARCH, another architecture than this machine's, from
# the sources in STAGE/debs (the Debian source package, whose .orig is the
# release's source tarball), in a root of this machine's Debian release to
# which ARCH is added, kept in $GREETINGS_ARCHITECTURES_CACHE (by default
# /var/cache/greetings/architectures; see scripts/architecture-root.sh). Its tests
# run on ARCH's code: natively where this machine's kernel runs it (i386 on
# x86-64), else under qemu-user through binfmt_misc, registered here if need
# be; every test passes or says why it skips.
#   package  the Debian package cross-built as Debian's cross-build QA builds
#            it, dpkg-buildpackage -a ARCH -Pcross,nocheck, then with its
#            tests, which dh_auto_test runs; the package is for ARCH and its
#            program ARCH's code, linked as the package links it
#            (check-link.sh with ARCH's binary tools); its Static-Built-Using
#            names the packages of the ARCH libraries the compiler links; the
#            build without tests made the same package, byte for byte
#   default  the default preset from the release's source tarball, a static
#            PIE of ARCH's code linked from Debian's own ARCH libraries (the
#            C library from glibc's libc6-dev, as on the build machine), and
#            the whole suite against it; the program, which the binary
#            release's must be, and where each library that the compiler
#            links comes from are kept in STAGE/ARCH/default as greetings and
#            linked-from
# Skipped (status 77), saying why, where this does not run as root or finds
# no Debian mirror. Logs are kept in STAGE/ARCH.
set -eu
top=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
script_name=architectures
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
# shellcheck source=scripts/architecture-root.sh
. "$top/scripts/architecture-root.sh"
usage() {
    echo "usage: check-architectures.sh package|default ARCH STAGE" >&2
    exit 2
}
[ $# -eq 3 ] || usage
aspect=$1
arch=$2
stage=$3
case $aspect in package | default) ;; *) usage ;; esac
script_name=$aspect-$arch
skip() {
    echo "$script_name: skipped: $*"
    exit 77
}
build_arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null) || die "dpkg knows no architecture $arch"
[ "$arch" != "$build_arch" ] || skip "$arch is this machine's own architecture, which the package's other checks build for"
[ "$(id -u)" -eq 0 ] || skip "making and entering a Debian root needs root"
arch_root_mirror || skip "$arch_root_missing"
set -- "$stage"/debs/*.dsc
[ -f "$1" ] || die "no source package in $stage/debs"
dsc=$1
logs=$stage/$arch/$aspect
rm -rf "$logs"
mkdir -p "$logs"

# Under the emulator each run of the program costs a hundred times what it
# does natively: the random inputs are fewer there, 25 a shard instead of 400.
arch_root_runs "$arch"
random_inputs=400
if [ -n "$arch_root_emulator" ]; then
    random_inputs=25
    echo "$script_name: $arch programs run under $arch_root_emulator, $random_inputs random inputs a shard"
else
    echo "$script_name: $arch programs run natively here"
fi

# The root of the build dependencies that the source package names.
tar -xOf "$(ls "${dsc%.dsc}".debian.tar.*)" debian/control >"$logs/control" || die "no debian/control in the source package"
trap arch_root_close EXIT
trap 'exit 1' HUP INT TERM
arch_root_for "$arch" "$logs/control" "$logs/mmdebstrap.log"
mkdir "$arch_root/build"
cp "$dsc" "${dsc%.dsc}".debian.tar.* "$(dirname "$dsc")"/*.orig.tar.* "$arch_root/build/"
cp "$top/tests/check-link.sh" "$arch_root/build/"
echo "$script_name: $(in_arch_root dpkg-query -W -f='${Package}:${Architecture} ${Version}, ' \
    clang-14 "libc++-14-dev:$arch" "libc6-dev:$arch" "binutils-$triplet" | sed 's/, $//')"
# Prints the summary of the tests in LOG, and how many skipped and why;
# dies unless every test passed.
tests_passed() {
    ctest_summary "$1" || die "not every test passed for $arch: $ctest_said; the log is $1"
    echo "$script_name: $ctest_said"
}
# ARCH's binary tools, for check-link.sh.
tools="READELF=$triplet-readelf NM=$triplet-nm OBJDUMP=$triplet-objdump"

if [ "$aspect" = default ]; then
    set -- "$(dirname "$dsc")"/*.orig.tar.*
    arch_root_build "$arch" "$1" "$logs/build.log" || die "the default preset does not build for $arch"
    # shellcheck disable=SC2086 # the tools, a word each
    quietly "$logs/default.log" in_arch_root env GREETINGS_RANDOM_INPUTS="$random_inputs" $tools sh -c '
        cd /build/greetings-*/ && ctest --test-dir build --verbose --parallel "$(nproc)"' ||
        die "the default preset does not pass its tests for $arch"
    tests_passed "$logs/default.log"
    set -- "$arch_root"/build/greetings-*/build/greetings
    cp "$1" "$logs/greetings"
    # Where each library that the compiler links comes from, in the words of
    # the binary release's NOTICES, for the libraries its check looks for.
    # shellcheck disable=SC2016 # the inner shell expands its own words
    in_arch_root sh -c 'for library in libc.a rcrt1.o libc++.a libgcc.a libgcc_eh.a crtbeginS.o; do
        file=$(realpath -- "$(clang++ --target="$1" -stdlib=libc++ -print-file-name="$library")") &&
            owner=$(dpkg-query -S "$file" | sed -n "s/^\([^ ,]*\): .*/\1/p" | head -n 1) && [ -n "$owner" ] &&
            printf "%s\t%s\n" "$library" "$(dpkg-query -W -f="\${binary:Package} \${Version}, built from the source package \${source:Package} \${source:Version}" "$owner")" ||
            exit 1
    done' sh "$triplet" >"$logs/linked-from" || die "cannot tell which packages hold the libraries clang++ links for $arch"
    # Linked from the packages that hold ARCH's libraries in the multiarch
    # folders, as the build machine's static programs are from its own.
    libraries=$(grep -o '/[^ ()]*\.a(' "$arch_root/build/greetings.map" | sed 's/($//' | sort -u)
    for library in $libraries; do
        owner=$(in_arch_root dpkg-query -S "$(in_arch_root realpath "$library")" | sed -n 's/^\([^ ,]*\): .*/\1/p')
        case $owner in
        *":$arch") echo "$script_name: links $library from $owner" ;;
        *) die "the default build links $library from '$owner', not from a package of $arch" ;;
        esac
    done
    exit 0
fi

# Debian's cross-build QA: no tests, as the build machine may not run them.
quietly "$logs/cross-nocheck.log" in_arch_root sh -c 'cd /build && dpkg-source -x ./*.dsc source &&
    cd source && dpkg-buildpackage -a "$1" -Pcross,nocheck --jobs=auto -us -uc -b &&
    mkdir ../nocheck && mv ../*.deb ../*.buildinfo ../*.changes ../nocheck/' sh "$arch" ||
    die "the package does not cross-build for $arch with -Pcross,nocheck"
# The same, with the tests, run by dh_auto_test.
quietly "$logs/cross-check.log" in_arch_root env GREETINGS_RANDOM_INPUTS="$random_inputs" sh -c 'cd /build/source &&
    dpkg-buildpackage -a "$1" -Pcross --jobs=auto -us -uc -b' sh "$arch" ||
    die "the package does not cross-build and pass its tests for $arch"
tests_passed "$logs/cross-check.log"

deb=$arch_root/build/greetings_$(dpkg-parsechangelog -l "$arch_root/build/source/debian/changelog" -S Version)_$arch.deb
[ -f "$deb" ] || die "the build made no ${deb##*/}"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || die "${deb##*/} is for $(dpkg-deb -f "$deb" Architecture)"
cmp "$deb" "$arch_root/build/nocheck/${deb##*/}" || die "the build without tests made another ${deb##*/}"
dpkg-deb -x "$deb" "$arch_root/build/unpacked"
machine=$(readelf --file-header "$arch_root/build/unpacked/usr/bin/greetings" | sed -n 's/^ *Machine: *//p')
expected_machine=$(in_arch_root sh -c 'readelf --file-header "$(dpkg-query -L "libc6:$1" | grep "/libc\.so\.[0-9.]*$" | head -n 1)"' sh "$arch" |
    sed -n 's/^ *Machine: *//p')
if [ -z "$machine" ] || [ "$machine" != "$expected_machine" ]; then
    die "the packaged program is code for '$machine', $arch's C library for '$expected_machine'"
fi
# Relative relocations are packed where the build found the linker does it.
packs=no
if grep -q -- '-Wl,-z,pack-relative-relocs' "$logs/cross-check.log"; then
    packs=yes
fi
# shellcheck disable=SC2086 # the tools, a word each
in_arch_root env $tools PACKS_RELATIVE_RELOCS=$packs sh /build/check-link.sh static-cxx /build/unpacked/usr/bin/greetings || die "the packaged program is not linked as it should be"

# What the compiler links for ARCH, as dpkg of the root names its packages.
actual=$(dpkg-deb -f "$deb" Static-Built-Using)
libraries=
for library in libc++.a libgcc_eh.a; do
    libraries="$libraries $(in_arch_root clang++ --target="$triplet" -stdlib=libc++ -print-file-name="$library")"
done
# shellcheck disable=SC2086 # each path is a word of its own: the root's paths hold no blank
expected=$(in_arch_root sh -c 'cd /build/source && debian/static-built-using --libraries "$@"' sh $libraries) ||
    die "cannot tell which packages hold the libraries clang++ links for $arch"
if [ -z "$actual" ] || [ "$actual" != "$expected" ]; then
    die "Static-Built-Using says '$actual', where the libraries clang++ links for $arch come from '$expected'"
fi
echo "$script_name: ${deb##*/}: Static-Built-Using: $actual"
echo "$script_name: the package cross-builds for $arch, passes its tests there, and holds $machine code"
