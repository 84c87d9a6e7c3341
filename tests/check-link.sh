#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check-link.sh [--symbols FILE] LINK_MODE BINARY [OBJECT...]
# Fails unless the executable is linked as the build asks, as its ELF headers
# and its code show: position independent, with full RELRO, packed relative
# relocations (unless PACKS_RELATIVE_RELOCS=no says that the linker was found
# not to make them), a non-executable stack and a stack canary checked in
# main, and linked in LINK_MODE:
#   static      no interpreter and no shared library to load;
#   static-cxx  loaded by the interpreter, with the C library as its one
#               shared library;
#   shared      loaded by the interpreter, with a shared C++ runtime.
# main is found by the binary's own symbols, or, where it is stripped, by
# those of FILE: the unstripped build it was stripped from, or its debug
# file, which must be of the same build (the same build ID, and where FILE
# holds code, the same code). The code read is the binary's own.
# The checks of code are those of the architecture the binary is built for,
# read from its header; where one does not apply, it prints "not run: WHAT:
# WHY" (WHY "inherent to ..." where no machine could lift it).
# Prints what it checked, and tells whether the binary is marked for
# control-flow protection and, given the program's own object files, whether
# they call any fortified function. READELF, NM and OBJDUMP name the tools
# for the binary's architecture; a tool that fails fails the check.
set -eu
symbols_file=
if [ "${1-}" = --symbols ] && [ $# -ge 2 ]; then
    symbols_file=$2
    shift 2
fi
[ $# -ge 2 ] || {
    echo "usage: check-link.sh [--symbols FILE] static|static-cxx|shared BINARY [OBJECT...]" >&2
    exit 2
}
mode=$1
binary=$2
shift 2
fail() {
    echo "check-link.sh: $*" >&2
    exit 1
}
readelf=${READELF:-readelf}
nm=${NM:-nm}
objdump=${OBJDUMP:-objdump}
# What require and forbid read: the headers, then main's code.
text=$("$readelf" --wide --file-header --program-headers --dynamic "$binary") ||
    fail "$readelf cannot read $binary"
machine=$(printf '%s\n' "$text" | sed -n 's/^ *Machine: *//p')
[ -n "$machine" ] || fail "$readelf names no machine for $binary"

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
not_run() {
    echo "not run: $1: $2"
}

require PIE 'Type: +DYN' '\(FLAGS_1\).*PIE'
require RELRO '^ +GNU_RELRO '
if [ "${PACKS_RELATIVE_RELOCS:-yes}" = no ]; then
    not_run packed-relative-relocations "inherent to this toolchain: its linker was found at configure not to make them (-z pack-relative-relocs)"
else
    require packed-relative-relocations '\(RELR\) '
fi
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
    # The C library's soname differs between architectures (libc.so.6 on
    # most, libc.so.6.1 on alpha and ia64).
    require shared-c-library '\(NEEDED\).*\[libc\.so\.[0-9.]+\]'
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

# -fstack-protector-strong: main loads the canary where the C library keeps
# it on this architecture, and calls __stack_chk_fail when it has changed.
# On x86 the canary is in the thread block; on AArch64 and RISC-V it is the
# variable __stack_chk_guard, which main reads through the slot of the
# global offset table that the loader fills with its address, or at its own
# address; on s390x it is 40 bytes into the thread block, whose address is
# in the access registers, and main compares its copy with it.
canary_also=
case $machine in
*X86-64*) canary='%fs:0x28' ;;
"Intel 80386") canary='%gs:0x14' ;;
AArch64 | RISC-V) canary='loads __stack_chk_guard' ;;
"IBM S/390")
    canary='ear[[:space:]]+%r[0-9]+,%a0'
    canary_also='clc[[:space:]]+[0-9]+\(8,%r15\),40\(%r[0-9]+\)'
    ;;
*) canary= ;;
esac
# aarch64_loads TEXT: the addresses, in hexadecimal, that the AArch64 code
# objdump shows in TEXT loads from by adrp and ldr: the page adrp puts into
# a register plus ldr's offset.
aarch64_loads() {
    printf '%s\n' "$1" | awk -F'\t' '
        $2 == "adrp" { split($3, operands, ", "); split(operands[2], page, " "); pages[operands[1]] = page[1] }
        $2 == "ldr" && match($3, /\[x[0-9]+, #[0-9]+\]/) {
            split(substr($3, RSTART + 1, RLENGTH - 2), base, ", #")
            if (base[1] in pages) print pages[base[1]], base[2]
        }' | while read -r page offset; do
        printf '%x\n' $((0x$page + offset))
    done
}
# riscv_loads TEXT: the addresses that the RISC-V code objdump shows in
# TEXT loads from, which it gives in a comment after each load that auipc
# began.
riscv_loads() {
    printf '%s\n' "$1" | awk -F'\t' '$2 ~ /^l[dw]$/ && match($3, /# [0-9a-f]+/) {
        print substr($3, RSTART + 2, RLENGTH - 2) }' | while read -r address; do
        printf '%x\n' $((0x$address))
    done
}
# Where __stack_chk_guard's address or value is: the slots relocated against
# it, those relocated to its address in a static program, and the variable.
guard_places() {
    guard=$(printf '%s\n' "$symbols" | awk '$3 == "__stack_chk_guard" { print $1 }')
    printf '%s\n' "$relocations" | awk -v guard="$guard" '
        $5 ~ /^__stack_chk_guard/ { print $1 }
        guard != "" && $3 ~ /^R_[A-Z0-9]+_RELATIVE$/ { print $1, $4 }' | while read -r place target; do
        if [ -z "$target" ] || [ $((0x$target)) -eq $((0x$guard)) ]; then
            printf '%x\n' $((0x$place))
        fi
    done
    [ -z "$guard" ] || printf '%x\n' $((0x$guard))
}
# aarch64_calls_stack_chk_fail: true if main calls, by bl, the stub of the
# procedure linkage table that jumps through __stack_chk_fail's slot of the
# global offset table. objdump names each stub by counting them, which is
# off where each starts with a BTI landing pad (-mbranch-protection, as
# Debian 13's flags ask): the stub is read for the slot it loads.
aarch64_calls_stack_chk_fail() {
    fail_slot=$(printf '%s\n' "$relocations" |
        awk '$3 == "R_AARCH64_JUMP_SLOT" && $5 ~ /^__stack_chk_fail@/ { print $1 }')
    [ -n "$fail_slot" ] || return 1
    plt=$("$objdump" --disassemble --no-show-raw-insn -j .plt "$binary") || fail "$objdump cannot disassemble the .plt of $binary"
    for target in $(printf '%s\n' "$text" | awk -F'\t' '$2 == "bl" { split($3, to, " "); print to[1] }' | sort -u); do
        stub=$(printf '%s\n' "$plt" | awk -F'\t' -v start="$target" '
            { address = $1; gsub(/[ :]/, "", address) }
            address == start { in_stub = 1 }
            in_stub { print; if ($2 == "br") exit }')
        if [ -n "$stub" ] && aarch64_loads "$stub" | grep -qxF "$(printf '%x' $((0x$fail_slot)))"; then
            return 0
        fi
    done
    return 1
}
# calls_to TEXT: the addresses, in hexadecimal, that the code objdump shows
# in TEXT calls directly (x86's call, AArch64's bl, RISC-V's jal and call,
# s390x's brasl).
calls_to() {
    printf '%s\n' "$1" | awk -F'\t' 'NF >= 2 {
        # The mnemonic and its operands, which objdump parts by a tab or by blanks.
        line = $2; for (i = 3; i <= NF; i++) line = line " " $i
        n = split(line, word, " ")
        if (n < 2 || word[1] !~ /^(call|callq|bl|jal|brasl)$/) next
        target = word[2]; sub(/^(%r14|ra),/, "", target); sub(/^0x/, "", target)
        if (target ~ /^[0-9a-f]+$/) print target }' | sort -u
}
# Whether the symbols are there is the section headers' to say, not nm's:
# an nm that reads nothing must not pass for a stripped binary.
symbols_of=${symbols_file:-$binary}
# readelf tells on standard error that a debug file's interpreter is empty.
sections=$("$readelf" --wide --section-headers "$symbols_of" 2>/dev/null) ||
    fail "$readelf cannot read the sections of $symbols_of"
if ! printf '%s\n' "$sections" | grep -q ' \.symtab '; then
    [ -z "$symbols_file" ] || fail "$symbols_file, given for the symbols of $binary, has none"
    not_run stack-canary-in-main "$binary is stripped, and neither its unstripped build nor its debug file is given (--symbols)"
elif [ -z "$canary" ]; then
    not_run stack-canary-in-main "no rule here for where the canary is kept on $machine"
else
    symbols=$("$nm" "$symbols_of" 2>&1) || fail "$nm cannot read $symbols_of: $symbols"
    main=$("$nm" --defined-only -S "$symbols_of" | awk '$3 ~ /^[Tt]$/ && $4 == "main" { print $1, $2; exit }') ||
        fail "$nm cannot read $symbols_of"
    [ -n "$main" ] || fail "$nm finds no main in $symbols_of, which has a symbol table"
    if [ -n "$symbols_file" ]; then
        build_id() { "$readelf" --notes "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p'; }
        binary_id=$(build_id "$binary")
        [ -n "$binary_id" ] || fail "$binary has no build ID to match $symbols_file by"
        [ "$(build_id "$symbols_file")" = "$binary_id" ] ||
            fail "$symbols_file is not a build of $binary: their build IDs differ"
        if printf '%s\n' "$sections" | grep -Eq ' \.text +PROGBITS '; then
            [ "$("$readelf" --hex-dump=.text "$symbols_file")" = "$("$readelf" --hex-dump=.text "$binary")" ] ||
                fail "$symbols_file is not a build of $binary: their code differs"
        fi
    fi
    main_start=${main% *} main_size=${main#* }
    text=$("$objdump" --disassemble --no-show-raw-insn --start-address="0x$main_start" \
        --stop-address="$(printf '0x%x' $((0x$main_start + 0x$main_size)))" "$binary") ||
        fail "$objdump cannot disassemble $binary"
    # Where the symbols name __stack_chk_fail (a static program's), or
    # __stack_chk_fail_local (which i386's position-independent code calls),
    # main calls it by its address; elsewhere through its stub.
    for address in $(printf '%s\n' "$symbols" |
        awk '$2 ~ /^[TtWw]$/ && $3 ~ /^__stack_chk_fail(_local)?$/ { print $1 }'); do
        address=$(printf '%x' $((0x$address)))
        if calls_to "$text" | grep -qxF "$address"; then
            text="$text
main calls <__stack_chk_fail at its address"
        fi
    done
    case $machine in
    AArch64 | RISC-V)
        relocations=$("$readelf" --wide --relocs "$binary") || fail "$readelf cannot read the relocations of $binary"
        places=$(guard_places)
        if [ "$machine" = AArch64 ]; then loads=$(aarch64_loads "$text"); else loads=$(riscv_loads "$text"); fi
        if [ -n "$places" ] && printf '%s\n' "$loads" | grep -qxF -e "$places"; then
            text="$text
main loads __stack_chk_guard"
        fi
        ;;
    esac
    if [ "$machine" = AArch64 ] && ! printf '%s\n' "$text" | grep -q '<__stack_chk_fail' && aarch64_calls_stack_chk_fail; then
        text="$text
main calls <__stack_chk_fail through its stub"
    fi
    require stack-canary-in-main "$canary" ${canary_also:+"$canary_also"} '<__stack_chk_fail'
fi

if [ -n "$missing" ]; then
    echo "$binary lacks:$missing" >&2
    exit 1
fi
echo "$binary ($machine):$checked"
# Told, not required: -fcf-protection takes effect only where every object
# linked in is marked for IBT and SHSTK, which Debian 12's C library is not.
case $machine in
*X86-64* | "Intel 80386")
    notes=$("$readelf" --notes "$binary") || fail "$readelf cannot read the notes of $binary"
    if printf '%s\n' "$notes" | grep -q 'x86 feature:.*IBT.*SHSTK'; then
        echo "$binary: marked for IBT and SHSTK"
    else
        echo "$binary: not marked for IBT and SHSTK, so -fcf-protection is not in effect"
    fi
    ;;
*) echo "$binary: -fcf-protection, IBT and SHSTK are x86's, and this is $machine" ;;
esac
if [ $# -gt 0 ]; then
    undefined=$("$nm" -u "$@") || fail "$nm cannot read the program's objects: $*"
    fortified=$(printf '%s\n' "$undefined" | sed -n 's/^ *U \(__[a-z0-9_]*_chk\)$/\1/p' |
        grep -v '^__stack_chk_fail$' | sort -u | tr '\n' ' ')
    if [ -n "$fortified" ]; then
        echo "the program's own code calls fortified functions: $fortified"
    else
        echo "the program's own code calls no fortified function, so _FORTIFY_SOURCE guards nothing"
    fi
fi
