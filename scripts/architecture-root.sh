# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# The Debian roots that greetings is built in for another architecture than
# this machine's, one for each architecture: this machine's Debian release,
# with that architecture added to the root's own dpkg and the package's build
# dependencies for it installed, so that the machine's own dpkg and apt are
# left as they are. Sourced by scripts/release and by
# tests/debian/check-architectures.sh, never run; the caller is root and has
# sourced scripts/common.sh.
#
# A root is kept between runs as the tarball mmdebstrap wrote, in a cache
# folder that only root can enter ($GREETINGS_ARCHITECTURES_CACHE, by default
# /var/cache/greetings/architectures), and unpacked afresh for each run into
# that folder, so that no run sees what an earlier one left in it and no other
# user reaches its world-writable folders. Commands run in it in namespaces
# of their own (mount, pid, ipc, network), with /proc and /tmp of their own
# and none of the caller's environment: nothing they mount outlives them, and
# they see neither the host's processes nor a network.

# The cache folder is the check's own if it holds this tag, a cache
# directory tag as backup tools know it, with this line in it.
arch_root_tag_line="# The Debian roots of greetings' tests/debian/check-architectures.sh"

# arch_root_mirror: true if this machine names its Debian release and a
# mirror, which it then leaves in arch_root_codename and arch_root_sources
# (a file of apt sources, or a mirror); else false, with why in
# arch_root_missing.
# shellcheck disable=SC2034 # read by the scripts that source this file
arch_root_mirror() {
    arch_root_codename=$(. /etc/os-release && printf '%s\n' "${VERSION_CODENAME-}")
    if [ -z "$arch_root_codename" ]; then
        arch_root_missing="this machine names no Debian release in /etc/os-release"
        return 1
    fi
    arch_root_sources=/etc/apt/sources.list.d/debian.sources
    if [ ! -f "$arch_root_sources" ]; then
        arch_root_sources=$(sed -n 's/^deb  *\(\[[^]]*\]  *\)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
        if [ -z "$arch_root_sources" ]; then
            arch_root_missing="no Debian mirror in this machine's apt sources"
            return 1
        fi
    fi
}

# arch_root_runs ARCH: makes sure that ARCH's programs run here, natively or
# under qemu-user once binfmt_misc knows the emulator (qemu-user-static's
# entries are fixed binaries, so they run in any root); dies where they
# cannot. Leaves in arch_root_emulator the emulator's name and version, empty
# where they run natively.
# shellcheck disable=SC2034 # read by the scripts that source this file
arch_root_runs() {
    arch_root_gnu_cpu=$(dpkg-architecture -a "$1" -q DEB_HOST_GNU_CPU 2>/dev/null) || die "dpkg knows no architecture $1"
    case $arch_root_gnu_cpu in i?86) arch_root_cpu=i386 ;; arm*) arch_root_cpu=arm ;; *) arch_root_cpu=$arch_root_gnu_cpu ;; esac
    if ! arch-test "$1" >/dev/null 2>&1; then
        [ -f "/usr/share/binfmts/qemu-$arch_root_cpu" ] ||
            die "this machine cannot run $1 programs, and has no qemu-$arch_root_cpu (Debian package qemu-user-static)"
        if [ ! -f /proc/sys/fs/binfmt_misc/register ]; then
            mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || die "cannot mount binfmt_misc"
        fi
        update-binfmts --enable "qemu-$arch_root_cpu" >/dev/null 2>&1 || update-binfmts --import "qemu-$arch_root_cpu" ||
            die "update-binfmts cannot register qemu-$arch_root_cpu"
        arch-test "$1" >/dev/null 2>&1 || die "this machine cannot run $1 programs, even with qemu-$arch_root_cpu registered"
    fi
    arch_root_emulator=
    if grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$arch_root_cpu" 2>/dev/null; then
        arch_root_emulator=$("/usr/bin/qemu-$arch_root_cpu-static" --version | head -n 1)
    fi
}

# arch_root_lock NAME: holds the lock of the root NAME on descriptor 9 until
# arch_root_close or the caller's exit, waiting a while for another run that
# holds it.
arch_root_lock() {
    exec 9>>"$arch_root_cache/$1.lock"
    if ! flock --nonblock 9; then
        # shellcheck disable=SC2154 # set by the script that sources this file
        echo "$script_name: waiting for another run that uses the root $1" >&2
        flock --wait 1200 9 || die "another run has used the root $1 for 20 minutes; try again later"
    fi
}

# arch_root_make NAME LOG SUITE SOURCES [MMDEBSTRAP_OPTION...]: makes
# CACHE/NAME.tar with mmdebstrap from SUITE of SOURCES (a mirror, or a file of
# apt sources), unless one made within the week is there; written beside and
# renamed, so that a failed make leaves none. mmdebstrap runs in a mount
# namespace of its own, so that no mount of its outlives it, and on the
# machine's apt configuration, whatever APT_CONFIG the caller names.
arch_root_make() {
    arch_root_tarball=$arch_root_cache/$1.tar
    if [ -f "$arch_root_tarball" ] && [ -z "$(find "$arch_root_tarball" -mtime +7)" ]; then
        return 0
    fi
    arch_root_log=$2
    arch_root_suite=$3
    arch_root_sources=$4
    shift 4
    rm -f -- "$arch_root_tarball.new"
    env -u APT_CONFIG unshare --mount --propagation private mmdebstrap --format=tar "$@" \
        "$arch_root_suite" "$arch_root_tarball.new" "$arch_root_sources" >"$arch_root_log" 2>&1 9>&- || {
        cat "$arch_root_log" >&2
        rm -f -- "$arch_root_tarball.new"
        die "mmdebstrap could not make the root ${arch_root_tarball##*/}"
    }
    mv -f -- "$arch_root_tarball.new" "$arch_root_tarball"
}

# arch_root_open NAME: unpacks CACHE/NAME.tar into a fresh folder, which
# arch_root_close removes, or the next run of NAME if this one was killed.
# Sets arch_root to it. The caller's EXIT trap calls arch_root_close.
arch_root_open() {
    rm -rf --one-file-system -- "$arch_root_cache/run-$1".*
    arch_root=$(mktemp -d "$arch_root_cache/run-$1.XXXXXX")
    tar --extract --numeric-owner --preserve-permissions --file="$arch_root_cache/$1.tar" -C "$arch_root" ||
        die "cannot unpack the root $1"
}

# arch_root_close: removes the opened root, if one is, and lets go of its lock.
arch_root_close() {
    if [ -n "${arch_root-}" ]; then
        rm -rf --one-file-system -- "$arch_root"
        arch_root=
    fi
    exec 9>&-
}

# arch_root_for ARCH CONTROL LOG: opens the root for ARCH, made first where
# it is not there or older than a week, into the cache (with LOG for
# mmdebstrap's output), holding its lock. The root holds the build
# dependencies for ARCH that the debian/control file CONTROL names, as apt
# finds them for a cross build, the C++ library that the test suite, built
# with gtest's libstdc++, loads when it runs, and the ARCH packages of the C
# library and of GCC's runtime that the build machine links its static
# programs from; its name changes with them. Its C library is this machine's
# version, the newest apt offers where this machine is up to date: the
# programs built there and here link the C library of one source package,
# which the release ships beside them. Needs arch_root_mirror's answers. Sets
# arch_root, and arch_root_name to the root's name.
# shellcheck disable=SC2016 # the hooks' shell expands its own words
arch_root_for() {
    arch_root_gcc_major=$(gcc -dumpversion | cut -d. -f1)
    arch_root_includes=crossbuild-essential-$1,libstdc++6:$1,libstdc++-$arch_root_gcc_major-dev:$1
    arch_root_libc=$(dpkg-query -W -f='${Version}' libc6-dev) || die "libc6-dev is not installed"
    # The field and the lines that go on with it.
    arch_root_depends=$({ awk '/^Build-Depends:/ { on = 1; print; next } on && /^[ \t]/ { print; next } { on = 0 }' "$2" &&
        echo "$arch_root_includes glibc $arch_root_libc"; } | sha256sum | cut -c1-12)
    claim_cache "${GREETINGS_ARCHITECTURES_CACHE:-/var/cache/greetings/architectures}" "$arch_root_tag_line" \
        GREETINGS_ARCHITECTURES_CACHE
    # shellcheck disable=SC2154 # set by claim_cache, in scripts/common.sh
    arch_root_cache=$claimed_cache
    arch_root_lock "$arch_root_codename-$1"
    arch_root_name=$arch_root_codename-$1-$arch_root_depends
    for arch_root_old in "$arch_root_cache/$arch_root_codename-$1-"*.tar; do
        [ "$arch_root_old" = "$arch_root_cache/$arch_root_name.tar" ] || rm -f -- "$arch_root_old"
    done
    GREETINGS_CONTROL=$2 GREETINGS_LIBC=$arch_root_libc arch_root_make "$arch_root_name" "$3" \
        "$arch_root_codename" "$arch_root_sources" \
        --variant=buildd --architectures="$(dpkg --print-architecture),$1" --include="$arch_root_includes" \
        --setup-hook='mkdir -p "$1/etc/apt/preferences.d" &&
            printf "Package: src:glibc:any\nPin: version %s\nPin-Priority: 1001\n" "$GREETINGS_LIBC" \
                >"$1/etc/apt/preferences.d/greetings-c-library"' \
        --customize-hook='mkdir -p "$1/tmp/greetings/debian" && cp "$GREETINGS_CONTROL" "$1/tmp/greetings/debian/control" &&
            chroot "$1" apt-get --yes --host-architecture='"$1"' build-dep /tmp/greetings &&
            rm -r "$1/tmp/greetings"'
    arch_root_open "$arch_root_name"
}

# in_arch_root COMMAND [ARG...]: runs the command in the opened root, as its
# root, from /, with only PATH, HOME, LANG and TMPDIR set.
# shellcheck disable=SC2016 # the inner shell expands its own words
in_arch_root() {
    (cd "$arch_root" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        unshare --mount --propagation private --pid --ipc --net --fork --kill-child sh -c '
        mount -t proc -o nosuid,nodev,noexec proc proc &&
            mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts dev/pts &&
            mount --bind dev/pts/ptmx dev/ptmx &&
            mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs dev/shm &&
            mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs tmp &&
            exec chroot . env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
                HOME=/root LANG=C.UTF-8 TMPDIR=/tmp "$@"' sh "$@" 9>&-)
}

# arch_root_build ARCH TARBALL LOG: in the opened root,
# the default preset built for ARCH with its tests, from the source tarball
# TARBALL, copied into /build, in /build/greetings-VERSION/build, with GNU
# strip for ARCH and its link map in /build/greetings.map; its output in LOG,
# shown if it fails. Every build made with it is the same build: the same
# root, paths and options.
# shellcheck disable=SC2016 # the inner shell expands its own words
arch_root_build() {
    arch_root_triplet=$(dpkg-architecture -a "$1" -q DEB_HOST_GNU_TYPE 2>/dev/null) || die "dpkg knows no architecture $1"
    arch_root_gnu_cpu=$(dpkg-architecture -a "$1" -q DEB_HOST_GNU_CPU 2>/dev/null)
    mkdir -p "$arch_root/build"
    cp -- "$2" "$arch_root/build/"
    arch_root_source=${2##*/}
    arch_root_build_log=$3
    quietly "$arch_root_build_log" in_arch_root sh -c 'source=$1 cpu=$2 triplet=$3 &&
        cd /build && tar -xf "$source" && cd greetings-*/ &&
        cmake --preset default -B build -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cpu" \
            -DCMAKE_CXX_COMPILER_TARGET="$triplet" -DCMAKE_STRIP="/usr/bin/$triplet-strip" -DGREETINGS_TESTS=ON \
            -DGREETINGS_LINK_MAP=/build/greetings.map && cmake --build build --parallel "$(nproc)"' \
        sh "$arch_root_source" "$arch_root_gnu_cpu" "$arch_root_triplet"
}
