#!/bin/sh
# SPDX-License-Identifier: MIT
# The version is set once, in CMakeLists.txt; the manual page and the Debian
# changelog must carry the same one.
set -eu
version=$1
top=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
status=0
agrees() {
    if [ "$2" != "$version" ]; then
        echo "the $1 says version '$2', CMakeLists.txt $version" >&2
        status=1
    fi
}
agrees "manual page" "$(sed -n 's/^\.TH .*"greetings \([^"]*\)".*/\1/p' "$top/src/greetings.1")"
agrees "Debian changelog" "$(sed -n '1s/^greetings (\([^)]*\)).*/\1/p' "$top/debian/changelog")"
[ "$status" -ne 0 ] || echo "version $version in CMakeLists.txt, the manual page and the Debian changelog"
exit "$status"
