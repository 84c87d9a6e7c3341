#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check-version.sh VERSION [DEBIAN_VERSION]
# The version is set once, in CMakeLists.txt's project(), and given here. The
# newest section of CHANGELOG.md, the manual page, the Debian changelog's
# upstream version (its epoch, revision, a binary-only rebuild's or a
# non-maintainer upload's suffix and a repacked tarball's +ds, +dfsg or
# +repack, or ~ for +, aside; where the tree has debian/, which the
# release's source tarball leaves out) and every file name of a release or
# a package that the documents give must carry the same one.
# DEBIAN_VERSION, if given, is read instead of the changelog's.
set -eu
version=$1
top=$(CDPATH='' cd -P -- "$(dirname -- "$0")/.." && pwd -P)
status=0
agrees() {
    if [ "$2" != "$version" ]; then
        echo "the $1 says version '$2', CMakeLists.txt $version" >&2
        status=1
    fi
}
agrees "changelog's newest section" "$(sed -n 's/^## \([^ ]*\) .*/\1/p' "$top/CHANGELOG.md" | head -n 1)"
agrees "manual page" "$(sed -n 's/^\.TH .*"greetings \([^"]*\)".*/\1/p' "$top/src/greetings.1")"
# The release's source tarball leaves the packaging out.
if [ $# -ge 2 ] || [ -f "$top/debian/changelog" ]; then
    debian=${2-$(sed -n '1s/^greetings (\([^)]*\)).*/\1/p' "$top/debian/changelog")}
    agrees "Debian changelog" "$(printf '%s\n' "$debian" |
        sed 's/+\(b\|nmu\)[0-9]*$//; s/-[^-]*$//; s/^[0-9]*://; s/[+~]\(ds\|dfsg\|repack\)[0-9]*$//')"
else
    debian="none in this tree"
fi
for document in README.md BUILDING.md HACKING.md binary-tarball/README.md; do
    names=$(grep -o 'greetings[-_][0-9][0-9.]*[0-9]' "$top/$document" | sort -u)
    [ -n "$names" ] || continue
    while IFS= read -r named; do
        agrees "$document's $named" "${named#greetings?}"
    done <<EOF
$names
EOF
done
[ "$status" -ne 0 ] || echo "version $version in CMakeLists.txt, CHANGELOG.md, the manual page, the Debian changelog ($debian) and the documents"
exit "$status"
