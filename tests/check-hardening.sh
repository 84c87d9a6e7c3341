#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the executable shows, in its ELF headers and its code, the
# protections the build asks for: position independence, full RELRO, a
# non-executable stack, and a stack canary checked in main (read only where
# the binary still has its symbols). With --static it must also have no
# interpreter and no shared library to load. Prints what it checked, and tells
# whether the binary is marked for control-flow protection and, given the
# program's own object files in $PROGRAM_OBJECTS, whether they call any
# fortified function.
set -eu
static=false
if [ "${1-}" = --static ]; then
    static=true
    shift
fi
binary=$1
headers=$("${READELF:-readelf}" --wide --file-header --program-headers --dynamic "$binary")

checked=
missing=
require() {
    what=$1
    shift
    checked="$checked $what"
    for pattern in "$@"; do
        printf '%s\n' "$headers" | grep -Eq -e "$pattern" || {
            missing="$missing $what"
            return 0
        }
    done
}
forbid() {
    what=$1
    checked="$checked $what"
    ! printf '%s\n' "$headers" | grep -Eq -e "$2" || missing="$missing $what"
}

require PIE 'Type: +DYN' '\(FLAGS_1\).*PIE'
require RELRO '^ +GNU_RELRO '
require BIND_NOW '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW'
require non-executable-stack '^ +GNU_STACK .* RW +0x'
if $static; then
    forbid no-interpreter '^ +INTERP '
    forbid no-shared-libraries '\(NEEDED\)'
fi
if "${NM:-nm}" "$binary" 2>/dev/null | grep -q ' T main$'; then
    # -fstack-protector-strong: main loads the canary from the thread block.
    headers=$("${OBJDUMP:-objdump}" --disassemble=main --no-show-raw-insn "$binary")
    require stack-canary-in-main '%fs:0x28'
fi

if [ -n "$missing" ]; then
    echo "$binary lacks:$missing" >&2
    exit 1
fi
echo "$binary:$checked"
# Told, not required: -fcf-protection takes effect only where every object
# linked in is marked for IBT and SHSTK, which Debian 12's C library is not.
if "${READELF:-readelf}" --notes "$binary" | grep -q 'x86 feature:.*IBT.*SHSTK'; then
    echo "$binary: marked for IBT and SHSTK"
else
    echo "$binary: not marked for IBT and SHSTK, so -fcf-protection is not in effect"
fi
if [ -n "${PROGRAM_OBJECTS-}" ]; then
    # shellcheck disable=SC2086 # one word an object file
    fortified=$("${NM:-nm}" -u $PROGRAM_OBJECTS | sed -n 's/^ *U \(__[a-z0-9_]*_chk\)$/\1/p' |
        grep -v '^__stack_chk_fail$' | sort -u | tr '\n' ' ')
    if [ -n "$fortified" ]; then
        echo "the program's own code calls fortified functions: $fortified"
    else
        echo "the program's own code calls no fortified function, so _FORTIFY_SOURCE guards nothing"
    fi
fi
