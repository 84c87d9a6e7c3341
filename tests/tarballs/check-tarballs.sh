#!/bin/sh
# SPDX-License-Identifier: MIT
# The upstream release as a distribution checks one, one aspect per call:
#   stage STAGE            make it with scripts/release into STAGE/out: the
#                          whole release as root, elsewhere the x86-64 binary
#                          tarball alone, as the aarch64 one needs root;
#                          STAGE/architectures names the binary tarballs made,
#                          which the other aspects check
#   checksums STAGE        SHA256SUMS holds the source tarball, each binary
#                          tarball and the C library's source package that its
#                          NOTICES names, and sha256sum -c agrees
#   reproducible STAGE     a release from a clone in another folder, under another
#                          umask and time zone and with another strip first on
#                          PATH, is byte for byte the same; the source tarball
#                          has the modes 0644 and 0755
#   distcheck STAGE        the source tarball, unpacked into a folder with no git,
#                          passes ./test quick, and makes there the same
#                          release of the x86-64 tarball and the package from
#                          the same .orig
#   binary STAGE ARCH BUILT [LINKED_FROM]
#                          the binary tarball for ARCH holds BUILT, the tested
#                          default build, as GNU strip for ARCH strips it, its
#                          manual page, LICENSE, binary-tarball/README.md, and
#                          NOTICES naming each library linked in with the
#                          packages and versions it came from (as the lines
#                          "LIBRARY<tab>FROM" of LINKED_FROM say, else as this
#                          machine's compiler and dpkg do), with the licence
#                          texts it points to, and nothing else; skipped where
#                          the release has no tarball for ARCH
#   sources STAGE          the C library's source package that each binary
#                          tarball's NOTICES names is the one of the libc.a it
#                          names (for x86-64, of the installed libc.a), whole as
#                          its .dsc lists it; dpkg-source -x unpacks it, and its
#                          LICENSES is that tarball's licences/glibc-LICENSES
#   relink STAGE           the x86-64 binary tarball's README recipe links the
#                          program from the source tarball against a changed
#                          libc.a
#   outdated STAGE         scripts/release refuses, in one line naming the
#                          package and both versions, a C library older than the
#                          one apt offers (a newer one in apt lists of its own):
#                          for x86-64, and for aarch64 where the release has
#                          that tarball
#   home-install STAGE     the x86-64 binary tarball README's install into
#                          ~/.local, for a user without root, and its
#                          uninstall, which leaves no file and no folder behind
#   chroot STAGE           each binary tarball's program holds the dialogue
#                          alone in an empty root (aarch64's under qemu-user)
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
# The binary tarballs that the staged release has, and the options that
# make them.
if [ -f "$stage/architectures" ]; then
    architectures=$(cat "$stage/architectures")
    release_options=$(for arch in $architectures; do printf ' --arch %s' "$arch"; done)
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# dsc_files DSC: the files DSC lists, as sha256sum -c reads them.
dsc_files() {
    sed -n '/^Checksums-Sha256:/,/^[^ ]/s/^ \([0-9a-f]\{64\}\) [0-9]* \([^ /]*\)$/\1  \2/p' "$1"
}
# linked_from FILE: "PACKAGE VERSION, built from the source package SOURCE
# VERSION" for the installed file, as NOTICES names where a piece came from.
linked_from() {
    linked_owner=$(dpkg-query -S "$(realpath -- "$1")" | sed -n 's/^\([^ ,]*\): .*/\1/p' | head -n 1)
    dpkg-query -W -f='${binary:Package} ${Version}, built from the source package ${source:Package} ${source:Version}' \
        "$linked_owner"
}
# notice_items NOTICES: each item of NOTICES ("- ...") on a line of its own.
notice_items() {
    awk '/^- / { if (item != "") print item; item = $0; next }
        /^  / && item != "" { sub(/^ +/, " "); item = item $0; next }
        { if (item != "") print item; item = "" }
        END { if (item != "") print item }' "$1"
}
# notices_of ARCH: the NOTICES of the staged binary tarball for ARCH, in
# $scratch/ARCH.NOTICES.
notices_of() {
    xz -dc "$stage/out/greetings-$version-$1-linux.tar.xz" |
        tar -xOf - "greetings-$version-$1-linux/NOTICES" >"$scratch/$1.NOTICES"
}
# dsc_named ARCH: the .dsc of the C library's source that the NOTICES of the
# binary tarball for ARCH says is beside it.
dsc_named() {
    notices_of "$1"
    tr '\n' ' ' <"$scratch/$1.NOTICES" | grep -o "'dpkg-source -x [^ ']*\.dsc'" | sed "s/^'dpkg-source -x //; s/'\$//"
}
# libc_from ARCH: "PACKAGE VERSION, built from the source package SOURCE
# VERSION" for the libc.a that the NOTICES of the tarball for ARCH names.
libc_from() {
    notices_of "$1"
    notice_items "$scratch/$1.NOTICES" | sed -n 's/^- libc\.a, .* from \(.*, built from the source package [^ ]* [^ ]*\): .*/\1/p'
}

case $aspect in
stage)
    rm -rf "$stage"
    mkdir -p "$stage"
    # The suite checks what the release holds whatever the archive offers
    # today; the outdated aspect checks that the release refuses old
    # libraries.
    if [ "$(id -u)" -eq 0 ]; then
        GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 "$top/scripts/release" "$stage/out"
        echo "x86_64 aarch64" >"$stage/architectures"
    else
        echo "stage: the release without the aarch64 binary tarball, which needs root"
        GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 "$top/scripts/release" --arch x86_64 "$stage/out"
        echo x86_64 >"$stage/architectures"
    fi
    ;;

checksums)
    expected=$source_tarball
    dscs=
    for arch in $architectures; do
        expected="$expected
greetings-$version-$arch-linux.tar.xz"
        dsc=$(dsc_named "$arch")
        [ -n "$dsc" ] || die "the NOTICES of the $arch tarball names no source package"
        case " $dscs " in *" $dsc "*) ;; *) dscs="$dscs $dsc" ;; esac
    done
    for dsc in $dscs; do
        [ -f "$stage/out/$dsc" ] || die "the release has no $dsc"
        # The files that another source package of the release lists already
        # are listed once.
        expected=$(printf '%s\n%s\n' "$expected" "$dsc" && dsc_files "$stage/out/$dsc" | cut -d' ' -f3)
        expected=$(printf '%s\n' "$expected" | awk '!seen[$0]++')
    done
    listed=$(cut -d' ' -f3 "$stage/out/SHA256SUMS")
    [ "$listed" = "$expected" ] || die "SHA256SUMS lists:
$listed
instead of the source tarball, the binary tarballs for $architectures and the source packages$dscs:
$expected"
    (cd "$stage/out" && sha256sum -c SHA256SUMS)
    ;;

reproducible)
    mkdir "$scratch/elsewhere" "$scratch/other-strip"
    if is_checkout "$top"; then
        git_in "$top" clone -q "$top" "$scratch/elsewhere/checkout"
    else
        mkdir "$scratch/elsewhere/checkout"
        "$top/scripts/list-sources" | (cd "$top" && tar -cf - -T -) | tar -xf - -C "$scratch/elsewhere/checkout"
    fi
    # A strip that strips less, first on PATH under every name CMake looks
    # for: the release must not pick it up.
    printf '#!/bin/sh\nexec x86_64-linux-gnu-strip --strip-debug "$@"\n' >"$scratch/other-strip/strip"
    chmod +x "$scratch/other-strip/strip"
    ln -s strip "$scratch/other-strip/llvm-strip"
    # shellcheck disable=SC2086 # the options, a word each
    (umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 PATH="$scratch/other-strip:$PATH" \
        GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 "$scratch/elsewhere/checkout/scripts/release" $release_options "$scratch/again") >/dev/null
    for file in $(cut -d' ' -f3 "$stage/out/SHA256SUMS") SHA256SUMS; do
        cmp "$stage/out/$file" "$scratch/again/$file" || die "$file differs when made again"
    done
    # Modes as a plain checkout has them, whatever the umask and git's defaults.
    modes=$(xz -dc "$stage/out/$source_tarball" | tar -tvf - | awk '{ print $1 }' | sort -u | tr '\n' ' ')
    [ "$modes" = "-rw-r--r-- -rwxr-xr-x drwxr-xr-x " ] || die "the source tarball's modes are $modes"
    echo "reproducible: the same bytes from another clone, umask, time zone and strip on PATH:"
    cat "$stage/out/SHA256SUMS"
    ;;

distcheck)
    xz -dc "$stage/out/$source_tarball" | tar -xf - -C "$scratch"
    [ "$(ls "$scratch")" = "greetings-$version" ] || die "the source tarball has not one top folder"
    tree=$scratch/greetings-$version
    [ ! -e "$tree/.git" ] || die "the source tarball holds .git"
    # The README's test command in its quick form, where git finds no
    # checkout above the tree.
    (cd "$tree" && GIT_CEILING_DIRECTORIES=$scratch quietly "$scratch/test.log" ./test quick) ||
        die "./test quick fails in the unpacked source tarball"
    grep -E '^test: |tests passed' "$scratch/test.log"
    # The tree is the source there: the release made from it is the same
    # bytes, and so is the package's .orig tarball. With the x86-64 tarball
    # alone: the aarch64 one is built from the source tarball, whose bytes
    # are compared here, as the reproducible aspect shows the same bytes.
    (cd "$tree" && GIT_CEILING_DIRECTORIES=$scratch GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 \
        quietly "$scratch/release.log" scripts/release --arch x86_64 "$scratch/release") ||
        die "scripts/release fails in the unpacked source tarball"
    made=$(cut -d' ' -f3 "$scratch/release/SHA256SUMS")
    for file in $source_tarball $binary_name.tar.xz; do
        printf '%s\n' "$made" | grep -qxF "$file" || die "scripts/release in the unpacked source tarball made no $file"
    done
    for file in $made; do
        cmp "$stage/out/$file" "$scratch/release/$file" ||
            die "$file made in the unpacked source tarball differs from the release's"
        grep -qxF "$(awk -v file="$file" '$2 == file' "$scratch/release/SHA256SUMS")" "$stage/out/SHA256SUMS" ||
            die "the SHA256SUMS made in the unpacked source tarball lists $file otherwise than the release's"
    done
    (cd "$tree" && GIT_CEILING_DIRECTORIES=$scratch DEB_BUILD_OPTIONS=nocheck \
        quietly "$scratch/package.log" scripts/package "$scratch/package") ||
        die "scripts/package fails in the unpacked source tarball"
    cmp "$stage/out/$source_tarball" "$scratch/package/greetings_$version.orig.tar.xz" ||
        die "the package made in the unpacked source tarball has another .orig tarball"
    echo "distcheck: in the unpacked source tarball, ./test quick passes, and the release of the x86-64 tarball and the package's .orig are the release's bytes"
    ;;

binary)
    arch=$3
    built=$4
    case " $architectures " in
    *" $arch "*) ;;
    *)
        echo "binary: skipped: the release was made without root, so without the $arch tarball"
        exit 77
        ;;
    esac
    binary_name=greetings-$version-$arch-linux
    xz -dc "$stage/out/$binary_name.tar.xz" | tar -xf - -C "$scratch"
    files=$(cd "$scratch" && find . ! -type d | LC_ALL=C sort)
    expected="./$binary_name/CHANGELOG.md
./$binary_name/LICENSE
./$binary_name/NOTICES
./$binary_name/README.md
./$binary_name/bin/greetings
./$binary_name/licences/Apache-2.0
./$binary_name/licences/GCC-exception-3.1
./$binary_name/licences/GPL-3
./$binary_name/licences/LGPL-2.1
./$binary_name/licences/LLVM-exception
./$binary_name/licences/glibc-LICENSES
./$binary_name/licences/libc++-LICENSE.TXT
./$binary_name/licences/libc++abi-LICENSE.TXT
./$binary_name/share/man/man1/greetings.1"
    [ "$files" = "$expected" ] || die "the binary tarball holds:
$files
instead of:
$expected"
    # The tested build, stripped as the release strips it.
    command -v "$arch-linux-gnu-strip" >/dev/null || die "no $arch-linux-gnu-strip (Debian's binutils for $arch)"
    "$arch-linux-gnu-strip" -o "$scratch/tested" "$built"
    cmp "$scratch/tested" "$scratch/$binary_name/bin/greetings" ||
        die "its program is not the tested build $built, stripped"
    cmp "$top/src/greetings.1" "$scratch/$binary_name/share/man/man1/greetings.1" || die "its manual page differs"
    cmp "$top/binary-tarball/README.md" "$scratch/$binary_name/README.md" || die "its README is not binary-tarball/README.md"
    cmp "$top/CHANGELOG.md" "$scratch/$binary_name/CHANGELOG.md" || die "its CHANGELOG.md differs"
    # Every library inside, named with the packages and versions it came from.
    notices=$scratch/$binary_name/NOTICES
    for library in libc.a rcrt1.o libc++.a libgcc.a libgcc_eh.a crtbeginS.o; do
        if [ $# -ge 5 ]; then
            from=$(awk -F '\t' -v library="$library" '$1 == library { print $2 }' "$5")
            [ -n "$from" ] || die "$5 does not say where $library comes from"
        else
            from=$(linked_from "$(clang++ -stdlib=libc++ -print-file-name="$library")")
        fi
        notice_items "$notices" | grep -F -- "$library" | grep -qF -- "from $from:" ||
            die "NOTICES does not say that $library came from $from"
    done
    # Each licence text it points to is there, and each one there is pointed to.
    named=$(grep -o 'licences/[^ ,;:()]*' "$notices" | sed 's/\.$//; s|^licences/||' | grep . | LC_ALL=C sort -u)
    there=$(ls "$scratch/$binary_name/licences")
    [ "$named" = "$there" ] || die "NOTICES names the licence texts
$named
but licences/ holds:
$there"
    echo "binary: $binary_name.tar.xz holds $built, stripped, and these notices:"
    cat "$notices"
    ;;

sources)
    out=$stage/out
    checked=
    for arch in $architectures; do
        dsc=$(dsc_named "$arch")
        if [ "$arch" = x86_64 ]; then
            from=$(linked_from "$(clang++ -stdlib=libc++ -print-file-name=libc.a)")
        else
            from=$(libc_from "$arch")
        fi
        source_version=${from##* }
        expected=${from#*source package }
        expected=${expected% *}_${source_version#*:}.dsc
        [ "$dsc" = "$expected" ] || die "the $arch tarball names $dsc, but its C library is from $from"
        unpacked="$scratch/source of $dsc"
        if [ ! -d "$unpacked" ]; then
            (cd "$out" && dsc_files "$dsc" | sha256sum -c --strict) || die "the files of $dsc are not as it lists them"
            quietly "$scratch/log" dpkg-source -x "$out/$dsc" "$unpacked" || die "dpkg-source -x $dsc fails"
            checked="$checked $dsc"
        fi
        binary_name=greetings-$version-$arch-linux
        xz -dc "$out/$binary_name.tar.xz" | tar -xf - -C "$scratch" "$binary_name/licences/glibc-LICENSES"
        cmp "$unpacked/LICENSES" "$scratch/$binary_name/licences/glibc-LICENSES" ||
            die "licences/glibc-LICENSES of the $arch tarball is not the LICENSES of $dsc"
    done
    echo "sources:$checked and the files each lists are beside the tarballs for $architectures, unpack, and give the LICENSES each ships"
    ;;

relink)
    # A libc.a with one member changed: isatty as the C library has it, with
    # a mark that shows whose it is.
    mkdir "$scratch/libc" "$scratch/with blank"
    cp "$(clang++ -stdlib=libc++ -print-file-name=libc.a)" "$scratch/libc/libc.a"
    printf '%s\n' '#include <termios.h>' 'static const char mark[] = "isatty from a changed libc.a";' \
        'int __isatty(int fd) {' '    struct termios settings;' '    __asm__ volatile("" : : "r"(mark));' \
        '    return tcgetattr(fd, &settings) == 0;' '}' \
        'extern __typeof(__isatty) isatty __attribute__((weak, alias("__isatty")));' >"$scratch/isatty.c"
    clang -c -O2 -fPIE -o "$scratch/isatty.o" "$scratch/isatty.c"
    (cd "$scratch" && ar r libc/libc.a isatty.o)
    xz -dc "$stage/out/$source_tarball" | tar -xf - -C "$scratch/with blank"
    tree="$scratch/with blank/greetings-$version"
    # The README's commands, with that folder.
    # shellcheck disable=SC2016 # expanded by the inner shell
    (cd "$tree" && quietly "$scratch/log" sh -c 'cmake --preset default -DCMAKE_EXE_LINKER_FLAGS=-L"$1" &&
        cmake --build --preset default' sh "$scratch/libc") || die "the README's relink fails"
    grep -q 'isatty from a changed libc.a' "$tree/build/default/greetings" ||
        die "the program relinked by the README's recipe does not hold the changed libc.a"
    holds_the_dialogue "$tree/build/default/greetings" || die "the relinked program said: $dialogue_said"
    echo "relink: the README's recipe links the program against a changed libc.a"
    ;;

outdated)
    # apt lists of its own, whose archive offers a newer version of the
    # package that holds libc.a than the one linked: for x86-64 the installed
    # one, for aarch64 the one that its NOTICES names. Each line: the binary
    # tarball, the package and its version.
    package=$(linked_from "$(clang++ -stdlib=libc++ -print-file-name=libc.a)")
    linked="x86_64 ${package%%,*}"
    case " $architectures " in
    *" aarch64 "*)
        package=$(libc_from aarch64)
        linked="$linked
aarch64 ${package%%,*}"
        ;;
    *) echo "outdated: for x86-64 alone, as the release was made without root, so without the aarch64 tarball" ;;
    esac
    # Each binary tarball alone, with apt lists of the check's own that offer
    # the newer version for its architecture. This machine's lists know no
    # arm64 package, so the lists for aarch64 are left empty: the release
    # must fetch arm64 lists of its own, which it keeps in a cache of the
    # check's.
    printf '%s\n' "$linked" | while read -r arch package installed; do
        apt=$scratch/apt-$arch
        mkdir -p "$apt/repo" "$apt/lists/partial" "$apt/cache" "$apt/sources.list.d"
        printf 'Package: %s\nVersion: %s+fix1\nArchitecture: %s\nFilename: none.deb\nSize: 1\nDescription: newer\n' \
            "${package%%:*}" "$installed" "${package#*:}" >"$apt/repo/Packages"
        echo "deb [trusted=yes] file:$(printf '%s' "$apt/repo" | sed 's/ /%20/g') ./" >"$apt/sources.list"
        printf 'Dir::%s "%s";\n' Etc::SourceList "$apt/sources.list" Etc::SourceParts "$apt/sources.list.d" \
            State::Lists "$apt/lists" Cache "$apt/cache" >"$apt/apt.conf"
        if [ "$arch" = x86_64 ]; then
            APT_CONFIG=$apt/apt.conf quietly "$scratch/log" apt-get update ||
                die "apt-get update on the lists of the check fails"
        fi
        if env -u GREETINGS_ALLOW_OUTDATED_LIBRARIES APT_CONFIG="$apt/apt.conf" XDG_CACHE_HOME="$scratch/cache" \
            "$top/scripts/release" --arch "$arch" "$scratch/out" >"$scratch/said" 2>&1; then
            die "scripts/release makes the $arch tarball with $package $installed, older than the $installed+fix1 apt offers"
        fi
        # What it says to do differs: upgrade this machine, or its arm64 root too.
        refusal="release: $package $installed is linked in, but apt offers $installed+fix1: "
        grep -v -e '^release: the work tree has uncommitted changes' -e '^release: waiting for another run' \
            "$scratch/said" >"$scratch/refused" || true
        case $(cat "$scratch/refused") in
        "$refusal"*", or set GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 to release all the same") ;;
        *) die "scripts/release said, instead of the one line refusing $package $installed for $arch:
$(cat "$scratch/said")" ;;
        esac
        [ ! -e "$scratch/out" ] || die "scripts/release refused, but made $scratch/out"
        echo "outdated: $arch: $(cat "$scratch/refused")"
    done
    ;;

home-install)
    # The binary tarball's README for a user without root: its install into
    # ~/.local puts the program on the PATH of Debian's login profile and the
    # page where man finds it; its uninstall leaves nothing, not even the
    # folders the install made.
    xz -dc "$stage/out/$binary_name.tar.xz" | tar -xf - -C "$scratch"
    # The README's sh blocks that name ~/.local, in order: install, uninstall.
    awk -v dir="$scratch" '/^```sh$/ { inside = 1; block = ""; next }
        /^```$/ { if (inside && block ~ /~\/\.local/) print block > (dir "/block." ++n); inside = 0; next }
        inside { block = block $0 "\n" }' "$scratch/$binary_name/README.md"
    if [ ! -f "$scratch/block.1" ] || [ ! -f "$scratch/block.2" ]; then
        die "the binary tarball's README has no install into ~/.local and uninstall"
    fi
    # A home as Debian makes one, with its login profile.
    home=$scratch/home
    mkdir "$home"
    cp /etc/skel/.profile "$home/"
    (cd "$scratch/$binary_name" && HOME=$home sh -eu "$scratch/block.1") ||
        die "the README's install into ~/.local fails"
    login_path=$(HOME=$home sh -c '. "$HOME/.profile" && printf "%s" "$PATH"')
    holds_the_dialogue env HOME="$home" PATH="$login_path" greetings ||
        die "greetings, found on the login PATH, said: $dialogue_said"
    page=$(HOME=$home PATH=$login_path man -w greetings) || die "man does not find the page"
    [ "$page" = "$home/.local/share/man/man1/greetings.1" ] || die "man finds $page, not the page installed"
    (cd "$scratch/$binary_name" && HOME=$home sh -eu "$scratch/block.2") ||
        die "the README's uninstall from ~/.local fails"
    left=$(cd "$home" && find . -mindepth 1)
    [ "$left" = ./.profile ] || die "the README's uninstall leaves, beside the home's own .profile: $left"
    echo "home-install: the README's install into ~/.local runs, on PATH and with its page; its uninstall leaves nothing"
    ;;

chroot)
    [ "$(id -u)" -eq 0 ] || {
        echo "chroot needs root"
        exit 77
    }
    for arch in $architectures; do
        binary_name=greetings-$version-$arch-linux
        xz -dc "$stage/out/$binary_name.tar.xz" | tar -xf - -C "$scratch" "$binary_name/bin/greetings"
        root=$scratch/root-$arch
        mkdir "$root"
        cp "$scratch/$binary_name/bin/greetings" "$root/"
        holds_the_dialogue chroot "$root" /greetings || die "in an empty root the $arch program said: $dialogue_said"
    done
    echo "chroot: the dialogue of the program for each of $architectures, in a root holding nothing but the program"
    ;;

*)
    die "no such aspect"
    ;;
esac
