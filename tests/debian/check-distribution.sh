#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2016 # the hooks' shells expand their own words
# The source package that scripts/package made (STAGE/debs) as Debian's
# own tools build and check it, in clean roots of each suite of the matrix
# (tests/debian/matrix), one job per call, each keeping its files in
# STAGE/distribution/NAME:
#   root SUITE ARCH          the suite's build root for ARCH, kept as a tarball
#                            in the cache folder roots (see HACKING.md)
#   build SUITE ARCH HOW STAGE
#                            sbuild builds the package in a root of SUITE for
#                            ARCH, natively or as a cross build (HOW), and
#                            dh_auto_test passes the whole suite on ARCH's
#                            code, under qemu-user where this machine cannot
#                            run it; the package is ARCH's, its program ARCH's
#                            code linked as the package links it, with the
#                            C++ runtime shared (check-link.sh), and blhc
#                            finds dpkg-buildflags' flags on every line; for this
#                            machine's architecture, SUITE's lintian and the
#                            package's autopkgtest in a root of SUITE pass too
#   binnmu STAGE             sbuild's binary-only rebuild (--make-binNMU) in
#                            this machine's release builds, passes its tests,
#                            and is version +b1
#   twice STAGE              the package builds twice in a row in one tree, as
#                            debian/rules clean must allow
#   upgrade STAGE            piuparts installs the package built by the build
#                            job of this machine's release, upgrades it to its
#                            binary-only rebuild and purges it
#   fresh SUITE STAGE        in a fresh minimal root of SUITE, a new user's
#                            ./test, in a folder whose path holds a blank, says
#                            the one line to run as root; root runs it; then
#                            the user's ./test passes
# Each skips, saying why, where Debian roots cannot be made or entered here,
# or ARCH's programs cannot run; upgrade also needs root.
set -eu
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/../.." && pwd -P)
aspect=${1-}
script_name=$aspect
# shellcheck source=scripts/common.sh
. "$top/scripts/common.sh"
# shellcheck source=tests/debian/debian-tools.sh
. "$top/tests/debian/debian-tools.sh"
usage() {
    echo "usage: check-distribution.sh root SUITE ARCH | build SUITE ARCH native|cross STAGE | binnmu|twice|upgrade STAGE | fresh SUITE STAGE" >&2
    exit 2
}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
distribution=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Distribution)

# begin NAME STAGE: the job's folder, made afresh, in out; the source
# package in dsc; and the probe every job makes first.
begin() {
    [ -n "$host_suite" ] || skip "this machine names no Debian release in /etc/os-release"
    roots_possible || skip "$roots_missing"
    dsc=$2/debs/greetings_$version.dsc
    [ -f "$dsc" ] || die "no source package $dsc"
    out=$2/distribution/$1
    rm -rf "$out"
    mkdir -p "$out"
    out=$(CDPATH='' cd -- "$out" && pwd)
}

# sbuild_in TARBALL [OPTION...]: sbuild, in its unshare mode, on the
# source package, in the root TARBALL, leaving its files in $out and its
# log in log; dies, showing the log's end, if the build fails. Its
# configuration is the job's own, $out/sbuild.conf, on top of the machine's.
sbuild_in() {
    sbuild_tarball=$1
    shift
    {
        echo '$autopkgtest_require_success = 1;'
        # Under the emulator each run of the program costs a hundred times
        # what it does natively: fewer random inputs, 25 a shard.
        [ -z "${runs_under-}" ] || echo '$build_environment = { GREETINGS_RANDOM_INPUTS => 25 };'
        echo '1;'
    } >"$out/sbuild.conf"
    # sbuild unpacks its root, whose root is one of this user's subordinate
    # ids, in /tmp, where that id can enter it; the autopkgtest that it runs
    # unpacks one whose root is root's, in the private TMPDIR it hands on.
    (cd "$out" && privately env SBUILD_CONFIG="$out/sbuild.conf" \
        DEB_BUILD_OPTIONS="parallel=$(nproc)${sbuild_options:+ $sbuild_options}" \
        sbuild --chroot-mode=unshare --chroot="$sbuild_tarball" -d "$distribution" --build-dir="$out" \
        --no-run-piuparts "$@" "$dsc") >"$out/sbuild.out" 2>&1 || {
        tail -n 80 "$out/sbuild.out" >&2
        die "sbuild fails in ${sbuild_tarball##*/}; its log is in $out"
    }
    set -- "$out"/greetings_*.build
    log=$1
    [ -f "$log" ] || die "sbuild left no build log in $out"
}

# tests_passed LOG: dies unless the build in LOG ran the whole suite and
# passed it, and prints how many tests skipped and why.
tests_passed() {
    ctest_summary "$1" || die "not every test passed: $ctest_said; the log is $1"
    echo "$script_name: $ctest_said"
}

case $aspect in
root)
    [ $# -eq 3 ] || usage
    roots_possible || skip "$roots_missing"
    debian_root "$2" "$3"
    echo "root: $debian_root_tarball, made $(date -u -r "$debian_root_tarball" '+%Y-%m-%d %H:%M UTC')"
    ;;

build)
    [ $# -eq 5 ] || usage
    suite=$2 arch=$3 how=$4
    begin "$suite-$arch" "$5"
    runs_here "$arch" || skip "$roots_missing"
    triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
    sbuild_options=
    case $how in
    # In a root of that architecture.
    native)
        debian_root "$suite" "$arch"
        set -- --arch="$arch"
        ;;
    # In a root of this machine's. Debian's cross builds leave the tests
    # out; these run them, as this machine runs ARCH's programs.
    # sbuild 0.85 resolves a cross build's packages with apt's solver,
    # which it copies from this machine into a root that has none: the
    # root's own, from its apt-utils, takes its place, as a root of another
    # release cannot run this machine's.
    cross)
        debian_root "$suite" "$host_arch"
        set -- --host="$arch" --profiles=cross \
            --chroot-setup-commands='apt-get -q update && apt-get -q -y install apt-utils'
        sbuild_options=crossbuildcanrunhostbinaries
        ;;
    *) usage ;;
    esac
    tarball=$debian_root_tarball
    if [ "$arch" = "$host_arch" ]; then
        set -- "$@" --run-lintian --lintian-opts="--pedantic -I -E --show-overrides" \
            --run-autopkgtest --autopkgtest-root-arg= --autopkgtest-opt=--apt-upgrade \
            --autopkgtest-opt=-- --autopkgtest-opt=unshare --autopkgtest-opt=--tarball="$tarball"
    else
        set -- "$@" --no-run-lintian --no-run-autopkgtest
    fi
    sbuild_in "$tarball" "$@"
    echo "build: $(sed -n 's/^Toolchain package versions: //p' "$log" | head -n 1)"
    [ -n "$runs_under" ] && echo "build: $arch programs ran under $runs_under"
    tests_passed "$log"
    deb=$out/greetings_${version}_$arch.deb
    [ -f "$deb" ] || die "the build made no ${deb##*/}"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || die "${deb##*/} is for $(dpkg-deb -f "$deb" Architecture)"
    dpkg-deb -x "$deb" "$out/root"
    dpkg-deb -x "$out/greetings-dbgsym_${version}_$arch.deb" "$out/debug"
    program=$out/root/usr/bin/greetings
    machine=$("$triplet-objdump" -f "$program" | sed -n 's/^architecture: \([^,]*\).*/\1/p')
    case $machine in '' | UNKNOWN!) die "the packaged program is not $arch code: $("$triplet-objdump" -f "$program" | tr '\n' ' ')" ;; esac
    packs=no
    ! grep -q -- '-Wl,-z,pack-relative-relocs' "$log" || packs=yes
    READELF=$triplet-readelf NM=$triplet-nm OBJDUMP=$triplet-objdump PACKS_RELATIVE_RELOCS=$packs \
        sh "$top/tests/check-link.sh" --symbols "$(debug_file "$program" "$out/debug")" shared "$program"
    blhc_verdict "$log"
    if [ "$arch" = "$host_arch" ]; then
        grep -qx 'Autopkgtest: pass' "$log" || die "the autopkgtest did not pass in the $suite root"
        sed -n '/@@@@ summary/,/^$/p' "$log" | sed 's/^/build: autopkgtest: /'
        # What sbuild says of lintian's run: a verdict only where it ran.
        ran=$(sed -n 's/^Lintian: //p' "$log" | tail -n 1)
        case $ran in
        pass | info | warn | fail) ;;
        *) die "sbuild could not run lintian in the $suite root: Lintian: ${ran:-nothing said}" ;;
        esac
        lintian_version=$(sed -n 's/^Setting up lintian (\([^)]*\)) \.\.\.$/\1/p' "$log" | tail -n 1)
        [ -n "$lintian_version" ] || die "the log does not say which lintian sbuild installed"
        sed -n '/^Running lintian\.\.\.$/,/^+---/p' "$log" >"$out/lintian.out"
        lintian_verdict "$out/lintian.out" "$lintian_version"
        echo "build: $suite's lintian finds nothing else to say of the package"
    fi
    echo "build: the package builds for $arch in $suite and passes its tests there, $machine code"
    ;;

binnmu)
    [ $# -eq 2 ] || usage
    begin binnmu "$2"
    debian_root "$host_suite" "$host_arch"
    sbuild_in "$debian_root_tarball" --make-binNMU="Rebuild to check a binary-only upload." --binNMU=1 \
        --maintainer="A Build Daemon <buildd@example.org>" --no-run-lintian --no-run-autopkgtest
    deb=$out/greetings_${version}+b1_$host_arch.deb
    [ -f "$deb" ] || die "the binary-only rebuild made no ${deb##*/}"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version+b1" ] || die "the rebuild made $(dpkg-deb -f "$deb" Version)"
    tests_passed "$log"
    grep -qE 'Test +#[0-9]+: version \.+ +Passed' "$log" || die "the rebuild did not pass the version test"
    echo "binnmu: ${deb##*/} built and passed its tests"
    ;;

twice)
    [ $# -eq 2 ] || usage
    begin twice "$2"
    # Built again in the same tree, as its owner, once sbuild's build is done.
    debian_root "$host_suite" "$host_arch"
    sbuild_in "$debian_root_tarball" --no-run-lintian --no-run-autopkgtest \
        --finished-build-commands='cd %SBUILD_PKGBUILD_DIR && runuser -u "$(stat -c %%U .)" -- env DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --no-sign -b && echo "greetings: built twice"'
    grep -qx 'greetings: built twice' "$log" || die "the second build in the same tree did not finish"
    [ "$(grep -c '^dpkg-buildpackage: info: binary-only upload' "$log")" -eq 2 ] ||
        die "the log does not show two builds"
    echo "twice: the package builds a second time in the tree of the first"
    ;;

upgrade)
    [ $# -eq 2 ] || usage
    [ "$(id -u)" -eq 0 ] || skip "piuparts needs root"
    begin upgrade "$2"
    said=$(unshare --mount true 2>&1) || skip "piuparts mounts in its root, and no mount namespace can be made here: $said"
    built=$2/distribution/$host_suite-$host_arch/greetings_${version}_$host_arch.deb
    rebuilt=$2/distribution/binnmu/greetings_${version}+b1_$host_arch.deb
    for deb in "$built" "$rebuilt"; do
        [ -f "$deb" ] || die "no $deb: the build and binnmu jobs make it"
    done
    debian_root "$host_suite" "$host_arch"
    # The first build as the archive's version, in a repository of its own
    # that piuparts adds to the root's sources.
    repo=$(mktemp -d)
    trap 'rm -rf "$repo"' EXIT
    cp "$built" "$repo/"
    (cd "$repo" && dpkg-scanpackages . >Packages 2>/dev/null)
    # piuparts writes the root's apt sources: the suite's, and that one.
    debian_mirror || die "this machine's apt sources name no Debian archive"
    set -- --extra-repo="deb [trusted=yes] file://$repo ./"
    for line in $(suite_sources "$host_suite" | sed 1d | tr ' ' '|'); do
        set -- "$@" --extra-repo="$(echo "$line" | tr '|' ' ')"
    done
    privately unshare --mount --propagation private piuparts --basetgz="$debian_root_tarball" \
        --mirror="$debian_archive" --distribution="$host_suite" --bindmount="$repo" "$@" \
        --no-install-purge-test "$rebuilt" >"$out/piuparts.log" 2>&1 || {
        tail -n 60 "$out/piuparts.log" >&2
        die "piuparts fails to upgrade $version to $version+b1"
    }
    grep -q 'PASS: Installation, upgrade and purging tests' "$out/piuparts.log" ||
        die "piuparts passed, but did not test the upgrade: $(grep -E 'INFO: (Can.t|PASS)' "$out/piuparts.log" | tr '\n' ' ')"
    echo "upgrade: piuparts installs $version, upgrades it to $version+b1 and purges it"
    ;;

fresh)
    [ $# -eq 3 ] || usage
    suite=$2
    begin "fresh-$suite" "$3"
    debian_mirror || skip "this machine's apt sources name no Debian archive"
    xz -dc "$3"/debs/greetings_*.orig.tar.xz >"$out/source.tar"
    # In the root, a new user, a copy of the source in a folder whose path
    # holds a blank, and that user's ./test twice: before and after root
    # runs the one line it says. Each step's output and status are kept in
    # /fresh, which comes out through mmdebstrap's own hook, as the root's
    # root may not write here where it is one of this user's subordinate
    # ids (for any user but root).
    FRESH_HOME='/home/newcomer/my projects'
    FRESH_TREE="$FRESH_HOME/greetings-${version%-*}"
    # shellcheck disable=SC2016,SC2089 # the root's shell expands its own words
    FRESH_STEPS='newcomer() { runuser -u newcomer -- sh -c '\''cd "$0" && ./test'\'' "$FRESH_TREE"; }
        mkdir /fresh && chown -R newcomer: /home/newcomer
        newcomer >/fresh/first.log 2>&1; echo $? >/fresh/first.status
        sed -n "/as root, run:\$/{n;p;}" /fresh/first.log >/fresh/as-root
        if grep -q "^apt-get update -q && apt-get install " /fresh/as-root; then
            sh -c "$(cat /fresh/as-root)" >/fresh/as-root.log 2>&1; echo $? >/fresh/as-root.status
        fi
        newcomer >/fresh/test.log 2>&1; echo $? >/fresh/test.status'
    # shellcheck disable=SC2090 # the steps are handed on as they are, to a shell that reads them
    export FRESH_HOME FRESH_TREE FRESH_STEPS
    # shellcheck disable=SC2016 # the hooks' shells expand their own words
    made() {
        own_ids env -u APT_CONFIG mmdebstrap --mode=unshare --variant=minbase "$@" "$suite" /dev/null \
            "$(suite_sources "$suite")" \
            --customize-hook='chroot "$1" useradd --create-home --shell /bin/sh newcomer &&
                mkdir -p "$1$FRESH_HOME"' \
            --customize-hook="tar-in $(quoted "$out/source.tar") $(quoted "$FRESH_HOME")" \
            --customize-hook='chroot "$1" sh -c "$FRESH_STEPS"' \
            --customize-hook="tar-out /fresh $(quoted "$out/fresh.tar")"
    }
    made_despite_expiry "$suite" "$out/mmdebstrap.log" made || {
        tail -n 20 "$out/mmdebstrap.log" >&2
        die "mmdebstrap cannot make a fresh $suite root"
    }
    tar -xf "$out/fresh.tar" -C "$out" --strip-components=1
    # Indented, so that no line of the root's is taken for this job's own.
    said() {
        for file in "$@"; do
            [ ! -s "$out/$file" ] || { echo "== $file" && tail -n 30 "$out/$file" | sed 's/^/  /'; } >&2
        done
    }
    if [ "$(cat "$out/first.status")" != 1 ] || [ ! -s "$out/as-root" ]; then
        said first.log
        die "in a fresh $suite, a new user's first ./test does not say the one line to run as root"
    fi
    [ "$(cat "$out/as-root.status")" = 0 ] || {
        said as-root.log
        die "in a fresh $suite, the line that ./test says to run as root fails: $(cat "$out/as-root")"
    }
    [ "$(cat "$out/test.status")" = 0 ] || {
        said test.log
        die "in a fresh $suite, a new user's ./test fails after that line; the logs are in $out"
    }
    echo "fresh: a new user's ./test said: $(grep -A1 'as root, run:$' "$out/first.log" | tr '\n' ' ')"
    grep -E '^(test|skipped): ' "$out/test.log" | sed 's/^/fresh: /'
    echo "fresh: after that line as root, ./test passes for a new user of a fresh $suite"
    ;;

*) usage ;;
esac
