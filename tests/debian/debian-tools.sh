# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# What the checks that run Debian's own tools share: the tarball of a
# suite's build root that sbuild, autopkgtest and piuparts each unpack
# afresh, and the verdicts of lintian and blhc, with the false alarms each
# raises explained. Sourced after scripts/common.sh, whose debian_mirror,
# roots_possible and runs_here they use, never run.

# This machine's Debian release (empty where it names none) and architecture.
# shellcheck disable=SC2034 # the scripts that source this file read it
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
host_arch=$(dpkg --print-architecture)

# debug_file PROGRAM ROOT: the path, under ROOT, where a -dbgsym package
# unpacked into ROOT keeps the debug file of PROGRAM, by its build ID;
# nothing where PROGRAM has none.
debug_file() {
    debug_id=$(readelf --notes "$1" | sed -n 's/^ *Build ID: *//p')
    [ -z "$debug_id" ] || echo "$debug_id" | sed "s|^\(..\)\(.*\)|$2/usr/lib/debug/.build-id/\1/\2.debug|"
}

# made_despite_expiry SUITE LOG COMMAND [ARG...]: runs the command, which
# makes a root of SUITE with mmdebstrap and hands its arguments on to it,
# with its output in LOG. Where it fails only as the mirror's SUITE Release
# is past its Valid-Until, as a snapshot's is, it says so and runs it again
# with apt in the root told to accept it (its signature is checked all the
# same). Returns the command's last status.
made_despite_expiry() {
    expiry_suite=$1
    expiry_log=$2
    shift 2
    "$@" >"$expiry_log" 2>&1 && return 0
    grep -q 'is expired' "$expiry_log" || return 1
    # shellcheck disable=SC2154 # set by the script that sources this file
    echo "$script_name: the mirror's $expiry_suite Release is past its Valid-Until; apt in the root is told to accept it"
    "$@" --aptopt='Acquire::Check-Valid-Until "false"' >"$expiry_log" 2>&1
}

# debian_root SUITE ARCH: sets debian_root_tarball to the tarball of SUITE's
# build root for ARCH, in the cache folder roots, made with mmdebstrap (the
# buildd variant, as sbuild's documentation makes one) from this machine's
# mirror where it is missing or a week old, written beside and renamed into
# place, despite an expired Release (made_despite_expiry). Needs
# roots_possible.
debian_root() {
    cache_folder roots
    # shellcheck disable=SC2154 # set by cache_folder
    debian_root_tarball=$cache_path/$1-$2.tar.gz
    debian_root_why=$(unsafe_in "$debian_root_tarball")
    [ -z "$debian_root_why" ] || die "will not take $debian_root_tarball for a root: $debian_root_why"
    if [ -f "$debian_root_tarball" ] && [ ! -L "$debian_root_tarball" ] &&
        [ -z "$(find "$debian_root_tarball" -mtime +6)" ]; then
        return 0
    fi
    debian_mirror || die "this machine's apt sources name no Debian archive to make a root from"
    debian_root_new=$(mktemp --suffix=.tar.gz "$cache_path/.$1-$2.XXXXXX")
    debian_root_log=$debian_root_new.log
    debian_root_suite=$1 debian_root_arch=$2
    debian_root_sources=$(suite_sources "$1")
    # made [MMDEBSTRAP_OPTION...]
    # shellcheck disable=SC2317,SC2329 # made_despite_expiry runs it
    made() {
        own_ids env -u APT_CONFIG mmdebstrap --mode=unshare --variant=buildd --architectures="$debian_root_arch" "$@" \
            "$debian_root_suite" "$debian_root_new" "$debian_root_sources"
    }
    made_despite_expiry "$1" "$debian_root_log" made || {
        cat "$debian_root_log" >&2
        rm -f -- "$debian_root_new" "$debian_root_log"
        die "mmdebstrap cannot make the $1 root for $2"
    }
    rm -f -- "$debian_root_log"
    mv -f -- "$debian_root_new" "$debian_root_tarball"
}

# lintian_verdict OUTPUT VERSION: dies unless each lintian tag in the file
# OUTPUT, written by lintian VERSION, is one that the table below tolerates
# at that version, each printed with why it is no fault; overridden tags are
# printed with the package's own reason. A tag is tolerated for the
# versions of lintian that raise it for want of knowing a newer Policy or
# dpkg, or for knowing a newer debhelper than the oldest suite the package
# builds on: by lintian's version, not by suite, so that a new suite is one
# line of the matrix.
lintian_verdict() {
    # Each tag, as a pattern; the versions, as dpkg compares them; and why.
    lintian_tolerated="W: greetings source: newer-standards-version |lt 2.143.0|\
lintian before 2.143.0 knows an older Policy than 4.7.4, which the package follows
W: greetings source: recommended-field (in section for source) Priority |lt 2.143.0|\
Policy 4.7.3 made optional the default priority, which lintian before 2.143.0 does not know, and later ones call the field redundant
W: greetings: recommended-field greetings_*.deb Priority|lt 2.143.0|\
the same, as the binary package inherits the field
P: greetings source: package-uses-old-debhelper-compat-version 13|ge 2.122.0|\
compat 14 is still open for development in Debian 12's debhelper (13.11), where the package builds too
P: greetings source: redundant-rules-requires-root-no-field |ge 2.122.0|\
Rules-Requires-Root: no is dpkg's default only since 1.22.13; Debian 12's dpkg (1.21) needs the field"
    sed -n 's/^O: /lintian: overridden, with its reason in the package: /p' "$1"
    lintian_unexplained=$(grep -E '^[EWIPX]: [a-z0-9.+-]+( source| changes)?: ' "$1" | while IFS= read -r lintian_line; do
        lintian_why=$(printf '%s\n' "$lintian_tolerated" | while IFS='|' read -r tag versions why; do
            # shellcheck disable=SC2254 # the tag is a pattern
            case $lintian_line in
            $tag*)
                # shellcheck disable=SC2086 # the operator and the version, a word each
                if dpkg --compare-versions "$2" $versions; then printf '%s\n' "$why"; fi
                ;;
            esac
        done)
        if [ -n "$lintian_why" ]; then
            echo "lintian $2: $lintian_line: $lintian_why" >&2
        else
            printf '%s\n' "$lintian_line"
        fi
    done)
    [ -z "$lintian_unexplained" ] || die "lintian $2 says:
$lintian_unexplained"
}

# blhc_verdict LOG: blhc, which checks that every compile and link line of a
# build log carries the flags dpkg-buildflags gives, on LOG; dies on any
# finding.
blhc_verdict() {
    blhc_arch=$(sed -n 's/^Host Architecture: //p' "$1" | head -n 1)
    [ -n "$blhc_arch" ] || blhc_arch=$host_arch
    blhc_said=$(blhc --arch="$blhc_arch" "$1" 2>&1) || die "blhc says of $1: $blhc_said"
    echo "blhc: every compile and link line of $1 carries dpkg-buildflags' flags"
}
