#!/bin/sh
# Fails unless the executable is position independent, has full RELRO and a
# non-executable stack, as read from its ELF headers.
set -eu
binary=$1
headers=$("${READELF:-readelf}" --wide --file-header --program-headers --dynamic "$binary")

missing=
require() {
    what=$1
    shift
    for pattern in "$@"; do
        printf '%s\n' "$headers" | grep -Eq -e "$pattern" || {
            missing="$missing $what"
            return 0
        }
    done
}
require PIE 'Type: +DYN' '\(FLAGS_1\).*PIE'
require RELRO '^ +GNU_RELRO '
require BIND_NOW '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW'
require non-executable-stack '^ +GNU_STACK .* RW +0x'

if [ -n "$missing" ]; then
    echo "$binary lacks:$missing" >&2
    exit 1
fi
echo "$binary: PIE, RELRO, BIND_NOW, non-executable stack"
