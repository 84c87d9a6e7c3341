#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check-link.sh LINK_MODE BINARY
# Fails unless the executable is linked as the build asks, as its ELF headers
# and its code show: position independent, with full RELRO, packed relative
# relocations, a non-executable stack and a stack canary checked in main (read
# only where the binary still has its symbols), and linked in LINK_MODE:
#   static      no interpreter and no shared library to load;
#   static-cxx  loaded by the interpreter, with the C library as its one
#               shared library;
#   shared      loaded by the interpreter, with a shared C++ runtime.
# Prints what it checked, and tells whether the binary is marked for
# control-flow protection and, given the program's own object files in
# $PROGRAM_OBJECTS, whether they call any fortified function.
set -eu
[ $# -eq 2 ] || {
    echo "usage: check-link.sh static|static-cxx|shared BINARY" >&2
    exit 2
}
mode=$1
binary=$2
# What require and forbid read: the headers, then main's code.
text=$("${READELF:-readelf}" --wide --file-header --program-headers --dynamic "$binary")

checked=
missing=
require() {
    what=$1
    shift
    checked="$checked $what"
    for pattern in "$@"; do
        printf '%s\n' "$text" | grep -Eq -e "$pattern" || {
            missing="$missing $what"
            return 0
        }
    done
}
forbid() {
    what=$1
    checked="$checked $what"
    ! printf '%s\n' "$text" | grep -Eq -e "$2" || missing="$missing $what"
}

require PIE 'Type: +DYN' '\(FLAGS_1\).*PIE'
require RELRO '^ +GNU_RELRO '
require packed-relative-relocations '\(RELR\) '
require BIND_NOW '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW'
# GNU ld writes the stack's alignment as 0x10, lld (where it is the default) as 0.
require non-executable-stack '^ +GNU_STACK .* RW +0(x[0-9a-f]+)?$'
cxx_runtime='\(NEEDED\).*\[lib(std)?c\+\+|\(NEEDED\).*\[lib(gcc_s|unwind|c\+\+abi)\.'
case $mode in
static)
    forbid no-interpreter '^ +INTERP '
    forbid no-shared-libraries '\(NEEDED\)'
    ;;
static-cxx)
    require interpreter '^ +INTERP '
    require shared-c-library '\(NEEDED\).*\[libc\.so\.6\]'
    # Nothing else: not the C++ runtime, nor libm, which libc++ names.
    forbid only-the-c-library '\(NEEDED\).*\[(lib[^c]|libc[^.]|libc\.[^s])'
    ;;
shared)
    require interpreter '^ +INTERP '
    require shared-cxx-runtime "$cxx_runtime"
    ;;
*)
    echo "check-link.sh: no link mode '$mode'" >&2
    exit 2
    ;;
esac
if "${NM:-nm}" "$binary" 2>/dev/null | grep -q ' T main$'; then
    # -fstack-protector-strong: main loads the canary from the thread block.
    text=$("${OBJDUMP:-objdump}" --disassemble=main --no-show-raw-insn "$binary")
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
