#!/bin/sh
# SPDX-License-Identifier: MIT
# The upstream release as a distribution checks one, one aspect per call:
#   stage STAGE            make it with scripts/release into STAGE/out, and
#                          the programs before strip into STAGE/unstripped, with
#                          the binary tarballs that GREETINGS_RELEASE_ARCHITECTURES
#                          names (x86_64 by default; ./test all adds aarch64),
#                          but the aarch64 one where its root cannot be made
#                          or its programs cannot run here; STAGE/architectures
#                          names the binary tarballs made, which the other
#                          aspects check, and STAGE/aarch64-left-out why not
#   checksums STAGE        SHA256SUMS holds the source tarball, each binary
#                          tarball and the C library's source package that its
#                          NOTICES names, and sha256sum -c agrees
#   distcheck STAGE        the source tarball, unpacked into a folder with no git,
#                          passes ./test gcc, and makes there, under another
#                          umask, time zone and locale and with another strip
#                          first on PATH, the same bytes of the release, with
#                          the stage's binary tarballs; the source tarball has
#                          the modes 0644 and 0755
#   binary STAGE ARCH [BUILT]
#                          the binary tarball for ARCH holds a static program
#                          for ARCH (the release's build before strip, in
#                          STAGE/unstripped, as GNU strip strips it, whose
#                          symbols the check of its code reads; for x86_64
#                          BUILT too, the tested default build), its manual page,
#                          LICENSE, binary-tarball/README.md, and NOTICES
#                          naming each library linked in with the packages and
#                          versions it came from (for x86_64 as this machine's
#                          compiler and dpkg say), with the licence texts it
#                          points to, and nothing else; skipped where the
#                          release has no tarball for ARCH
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
#                          one apt offers (a newer one in apt lists of its own),
#                          and one of a package that apt knows no version of
#   home-install STAGE     the x86-64 binary tarball README's install into
#                          ~/.local, for a user without root, and its
#                          uninstall, which leaves no file and no folder behind
#   chroot STAGE ARCH      the binary tarball's program for ARCH holds the
#                          dialogue alone in an empty root (aarch64's under
#                          qemu-user); needs root
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
aspect=$1
stage=${2-}
script_name=$aspect
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
version=$(project_version <"$top/CMakeLists.txt")
source_tarball=greetings-$version.tar.xz
binary_name=greetings-$version-x86_64-linux
# The binary tarballs that the staged release has.
if [ -f "$stage/architectures" ]; then
    architectures=$(cat "$stage/architectures")
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# staged ARCH: ends the aspect as skipped, saying why, where the staged
# release has no binary tarball for ARCH.
staged() {
    case " ${architectures-} " in *" $1 "*) return 0 ;; esac
    if [ -f "$stage/$1-left-out" ]; then
        echo "$aspect: skipped: the release was made without the $1 tarball: $(cat "$stage/$1-left-out")"
    else
        echo "$aspect: skipped: the release was made without the $1 tarball, which ./test all makes"
    fi
    exit 77
}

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
    architectures=
    for arch in ${GREETINGS_RELEASE_ARCHITECTURES:-x86_64}; do
        if [ "$arch" = aarch64 ] && { ! roots_possible || ! runs_here arm64; }; then
            echo "$roots_missing" >"$stage/aarch64-left-out"
            echo "stage: the release without the aarch64 binary tarball: $roots_missing"
            continue
        fi
        architectures="$architectures $arch"
    done
    # shellcheck disable=SC2046 # the options, a word each
    GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 GREETINGS_RELEASE_UNSTRIPPED="$stage/unstripped" "$top/scripts/release" \
        $(for arch in $architectures; do printf ' --arch %s' "$arch"; done) "$stage/out"
    echo "${architectures# }" >"$stage/architectures"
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

distcheck)
    xz -dc "$stage/out/$source_tarball" | tar -xf - -C "$scratch"
    [ "$(ls "$scratch")" = "greetings-$version" ] || die "the source tarball has not one top folder"
    tree=$scratch/greetings-$version
    [ ! -e "$tree/.git" ] || die "the source tarball holds .git"
    # The README's test command, with one preset, where git finds no
    # checkout above the tree.
    (cd "$tree" && GIT_CEILING_DIRECTORIES=$scratch quietly "$scratch/test.log" ./test gcc) ||
        die "./test gcc fails in the unpacked source tarball"
    grep -E '^test: |tests passed' "$scratch/test.log"
    # The tree is the source there: the release made from it, with the
    # stage's binary tarballs, is the same bytes, made in another folder,
    # under another umask, time zone and locale, with a strip that strips
    # less first on PATH under every name CMake looks for, which the release
    # must not pick up.
    mkdir "$scratch/other-strip"
    printf '#!/bin/sh\nexec x86_64-linux-gnu-strip --strip-debug "$@"\n' >"$scratch/other-strip/strip"
    chmod +x "$scratch/other-strip/strip"
    ln -s strip "$scratch/other-strip/llvm-strip"
    # shellcheck disable=SC2046 # the options, a word each
    (cd "$tree" && umask 077 && GIT_CEILING_DIRECTORIES=$scratch TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 \
        PATH="$scratch/other-strip:$PATH" GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 \
        quietly "$scratch/release.log" scripts/release $(for arch in $architectures; do printf ' --arch %s' "$arch"; done) \
        "$scratch/release") ||
        die "scripts/release fails in the unpacked source tarball"
    made=$(cut -d' ' -f3 "$scratch/release/SHA256SUMS")
    for arch in $architectures; do
        printf '%s\n' "$made" | grep -qxF "greetings-$version-$arch-linux.tar.xz" ||
            die "scripts/release in the unpacked source tarball made no greetings-$version-$arch-linux.tar.xz"
    done
    [ "$made" = "$(cut -d' ' -f3 "$stage/out/SHA256SUMS")" ] ||
        die "scripts/release in the unpacked source tarball made otherwise than the release: $made"
    for file in $made; do
        cmp "$stage/out/$file" "$scratch/release/$file" ||
            die "$file made in the unpacked source tarball differs from the release's"
        grep -qxF "$(awk -v file="$file" '$2 == file' "$scratch/release/SHA256SUMS")" "$stage/out/SHA256SUMS" ||
            die "the SHA256SUMS made in the unpacked source tarball lists $file otherwise than the release's"
    done
    # Modes as a plain checkout has them, whatever the umask and git's defaults.
    modes=$(xz -dc "$stage/out/$source_tarball" | tar -tvf - | awk '{ print $1 }' | sort -u | tr '\n' ' ')
    [ "$modes" = "-rw-r--r-- -rwxr-xr-x drwxr-xr-x " ] || die "the source tarball's modes are $modes"
    echo "distcheck: in the unpacked source tarball, ./test gcc passes, and the release, made there under another umask, time zone, locale and strip on PATH, is the release's bytes:"
    cat "$scratch/release/SHA256SUMS"
    ;;

binary)
    arch=$3
    built=${4-}
    staged "$arch"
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
    program=$scratch/$binary_name/bin/greetings
    command -v "$arch-linux-gnu-strip" >/dev/null || die "no $arch-linux-gnu-strip (Debian's binutils for $arch)"
    # A static PIE of the architecture's code, with every protection its
    # headers show, and main's code read through the program as built.
    unstripped=$stage/unstripped/$binary_name
    "$arch-linux-gnu-strip" -o "$scratch/stripped" "$unstripped"
    cmp "$scratch/stripped" "$program" || die "its program is not $unstripped, stripped"
    READELF=$arch-linux-gnu-readelf NM=$arch-linux-gnu-nm OBJDUMP=$arch-linux-gnu-objdump \
        PACKS_RELATIVE_RELOCS=$( [ "$arch" = aarch64 ] && echo no || echo yes) \
        sh "$top/tests/check-link.sh" --symbols "$unstripped" static "$program"
    # The tested build, stripped as the release strips it; the aarch64 one
    # is tested in the release's own root, before it is taken.
    if [ -n "$built" ]; then
        "$arch-linux-gnu-strip" -o "$scratch/tested" "$built"
        cmp "$scratch/tested" "$program" || die "its program is not the tested build $built, stripped"
    fi
    cmp "$top/src/greetings.1" "$scratch/$binary_name/share/man/man1/greetings.1" || die "its manual page differs"
    cmp "$top/binary-tarball/README.md" "$scratch/$binary_name/README.md" || die "its README is not binary-tarball/README.md"
    cmp "$top/CHANGELOG.md" "$scratch/$binary_name/CHANGELOG.md" || die "its CHANGELOG.md differs"
    # Every library inside, named with the packages and versions it came from.
    notices=$scratch/$binary_name/NOTICES
    # The aarch64 one's from arm64 packages, its C library this machine's
    # version.
    for library in libc.a rcrt1.o libc++.a libgcc.a libgcc_eh.a crtbeginS.o; do
        items=$(notice_items "$notices" | grep -F -- "$library")
        if [ "$arch" = x86_64 ]; then
            from=$(linked_from "$(clang++ -stdlib=libc++ -print-file-name="$library")")
            printf '%s\n' "$items" | grep -qF -- "from $from:" || die "NOTICES does not say that $library came from $from"
        else
            printf '%s\n' "$items" | grep -qE -- "from [^ ]*:arm64 [^ ]*, built from the source package " ||
                die "NOTICES does not say that $library came from an arm64 package: $items"
        fi
    done
    if [ "$arch" != x86_64 ]; then
        libc=$(dpkg-query -W -f='${Version}' libc6-dev)
        notice_items "$notices" | grep -F 'libc.a' | grep -qF -- "libc6-dev:arm64 $libc," ||
            die "NOTICES does not say that libc.a came from libc6-dev:arm64 $libc, this machine's version"
    fi
    # Each licence text it points to is there, and each one there is pointed to.
    named=$(grep -o 'licences/[^ ,;:()]*' "$notices" | sed 's/\.$//; s|^licences/||' | grep . | LC_ALL=C sort -u)
    there=$(ls "$scratch/$binary_name/licences")
    [ "$named" = "$there" ] || die "NOTICES names the licence texts
$named
but licences/ holds:
$there"
    echo "binary: $binary_name.tar.xz holds ${built:-a static program for $arch}${built:+, stripped}, and these notices:"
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
    # apt lists of the check's own, which offer the other libraries linked
    # in at their installed versions, and of the package that holds libc.a
    # a newer version than the one linked, or none.
    # offered PACKAGE VERSION: a stanza of the lists' Packages file.
    offered() {
        printf 'Package: %s\nVersion: %s\nArchitecture: %s\nFilename: none.deb\nSize: 1\nDescription: offered\n\n' \
            "${1%%:*}" "$2" "${1#*:}"
    }
    for library in libc.a libc++.a libgcc.a; do
        from=$(linked_from "$(clang++ -stdlib=libc++ -print-file-name="$library")")
        printf '%s\n' "${from%%,*}"
    done >"$scratch/linked"
    read -r package installed <"$scratch/linked"
    for lists in newer none; do
        apt=$scratch/apt-$lists
        mkdir -p "$apt/repo" "$apt/lists/partial" "$apt/cache" "$apt/sources.list.d"
        while read -r other other_version; do
            [ "$other" = "$package" ] || offered "$other" "$other_version"
        done <"$scratch/linked" >"$apt/repo/Packages"
        if [ "$lists" = newer ]; then
            offered "$package" "$installed+fix1" >>"$apt/repo/Packages"
            refusal="release: $package $installed is linked in, but apt offers $installed+fix1: upgrade, or set GREETINGS_ALLOW_OUTDATED_LIBRARIES=1 to release all the same"
        else
            refusal="release: apt's lists offer no version of $package, so whether what is linked in is the newest is not known: run apt-get update, or mend the machine's apt sources"
        fi
        echo "deb [trusted=yes] file:$(printf '%s' "$apt/repo" | sed 's/ /%20/g') ./" >"$apt/sources.list"
        printf 'Dir::%s "%s";\n' Etc::SourceList "$apt/sources.list" Etc::SourceParts "$apt/sources.list.d" \
            State::Lists "$apt/lists" Cache "$apt/cache" >"$apt/apt.conf"
        APT_CONFIG=$apt/apt.conf quietly "$scratch/log" apt-get update ||
            die "apt-get update on the lists of the check fails"
        if env -u GREETINGS_ALLOW_OUTDATED_LIBRARIES APT_CONFIG="$apt/apt.conf" GREETINGS_CACHE="$scratch/cache" \
            "$top/scripts/release" --arch x86_64 "$scratch/out" >"$scratch/said" 2>&1; then
            die "scripts/release makes the release with $package $installed where apt offers $( [ "$lists" = newer ] && echo "$installed+fix1" || echo "no version of it")"
        fi
        grep -v '^release: the work tree has uncommitted changes' "$scratch/said" >"$scratch/refused" || true
        [ "$(cat "$scratch/refused")" = "$refusal" ] || die "scripts/release said, instead of the one line refusing $package $installed:
$(cat "$scratch/said")"
        [ ! -e "$scratch/out" ] || die "scripts/release refused, but made $scratch/out"
        echo "outdated: $(cat "$scratch/refused")"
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
    arch=$3
    staged "$arch"
    if [ "$(id -u)" -ne 0 ]; then
        echo "chroot: skipped: chroot needs root"
        exit 77
    fi
    binary_name=greetings-$version-$arch-linux
    xz -dc "$stage/out/$binary_name.tar.xz" | tar -xf - -C "$scratch" "$binary_name/bin/greetings"
    mkdir "$scratch/root"
    cp "$scratch/$binary_name/bin/greetings" "$scratch/root/"
    holds_the_dialogue chroot "$scratch/root" /greetings || die "in an empty root the $arch program said: $dialogue_said"
    echo "chroot: the dialogue of the $arch program, in a root holding nothing but the program"
    ;;

*)
    die "no such aspect"
    ;;
esac
