# SPDX-License-Identifier: MIT
# How everything shipped here is compiled and linked: hardened as distributions
# build their packages, and linked in the mode GREETINGS_LINK_MODE names:
#   static      everything inside, a static PIE: no dynamic loader at start-up.
#               The default build and the binary release.
#   static-cxx  the C++ runtime and libgcc's unwinder inside, the C library
#               shared, a PIE. The Debian package: Policy 10.1 forbids a
#               statically linked GNU C library.
#   shared      every runtime shared, a PIE. The sanitizer flavour.
# What the mode decides elsewhere, so that the whole choice reads in one place:
#   - cmake/GreetingsCxxRuntime.cmake tries the C++ runtime linked this way;
#   - debian/rules builds static-cxx; scripts/static-built-using turns that
#     link's map into the Static-Built-Using field, and debian/copyright names
#     the libraries it puts inside the program;
#   - tests/CMakeLists.txt states the mode each flavour's program must show
#     (GREETINGS_TESTED_LINK_MODE), and tests/check-hardening.sh checks the
#     interpreter and the shared libraries against it;
#   - bench/run measures the static and the static-cxx builds side by side.
# Everything is linked with lld where the toolchain has it: only lld can lay
# the program out for start-up (cmake/GreetingsStartupLayout.cmake).
include_guard(GLOBAL)
include(CheckCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(greetings_link_modes static static-cxx shared)

check_linker_flag(CXX -fuse-ld=lld greetings_has_lld)
if(greetings_has_lld)
    set(greetings_linker_flags -fuse-ld=lld)
else()
    set(greetings_linker_flags "")
    message(STATUS "lld not found: linking with the toolchain's default linker, without the start-up layout")
endif()

# Adds to the target each flag of KIND (compile or link) that the toolchain
# accepts for LANGUAGE. A missing flag costs speed or hardening, never the
# build; tests/check-hardening.sh shows what the binary ends up with, though
# nothing in a binary shows -fstack-clash-protection. Link flags are tried with
# the linker's warnings fatal, as GNU ld only warns about a -z keyword it does
# not know.
function(greetings_add_supported_flags target language kind)
    foreach(flag IN LISTS ARGN)
        string(MAKE_C_IDENTIFIER "greetings_${language}_${kind}${greetings_linker_flags}${flag}" var)
        if(kind STREQUAL "link")
            check_linker_flag(${language} "${greetings_linker_flags};LINKER:--fatal-warnings;${flag}" ${var})
        else()
            check_compiler_flag(${language} "${flag}" ${var})
        endif()
        if(${var})
            cmake_language(CALL target_${kind}_options ${target} PRIVATE "${flag}")
        endif()
    endforeach()
endfunction()

# The flags that link a LANGUAGE program in MODE, beyond what every mode uses.
function(greetings_link_mode_flags mode language out)
    if(mode STREQUAL "static")
        set(flags -static-pie)
    elseif(mode STREQUAL "static-cxx" AND language STREQUAL "CXX")
        set(flags -static-libstdc++ -static-libgcc)
    else()
        set(flags "")
    endif()
    set(${out} ${flags} PARENT_SCOPE)
endfunction()

# Hardens the target and links it in GREETINGS_LINK_MODE.
function(greetings_harden_and_link target language)
    set(mode ${GREETINGS_LINK_MODE})
    if(NOT mode IN_LIST greetings_link_modes)
        message(FATAL_ERROR "GREETINGS_LINK_MODE is '${mode}': choose one of ${greetings_link_modes}")
    endif()

    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE ${greetings_linker_flags})
    greetings_add_supported_flags(${target} ${language} compile
        -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    greetings_add_supported_flags(${target} ${language} link
        -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
    if(NOT GREETINGS_SANITIZE)
        # Fortified calls need the optimiser to see object sizes, and clash with
        # ASan's interceptors. Build type None (Debian's) leaves it to CPPFLAGS.
        target_compile_definitions(${target} PRIVATE
            $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endif()

    # What start-up has to load and relocate costs more than the dialogue:
    # packed relative relocations and section garbage collection trim the
    # relocations, and --as-needed drops shared libraries nothing calls (libm,
    # which libc++ names). GNU ld and lld 15 spell RELR -z pack-relative-relocs
    # and mark a dynamic program as needing a C library that reads it; lld 14
    # has only --pack-dyn-relocs=relr, without that mark, which the dynamic
    # loader refuses, so it serves the static PIE alone, which relocates itself.
    set(relr -Wl,-z,pack-relative-relocs)
    if(mode STREQUAL "static")
        list(APPEND relr -Wl,--pack-dyn-relocs=relr)
    endif()
    greetings_add_supported_flags(${target} ${language} compile
        -ffunction-sections -fdata-sections)
    greetings_add_supported_flags(${target} ${language} link
        ${relr} -Wl,--gc-sections -Wl,--as-needed)

    greetings_link_mode_flags(${mode} ${language} mode_flags)
    if(mode STREQUAL "static")
        # Compiled with -fPIE, linked with -static-pie: position independent,
        # and relocated by the C library's own start-up code.
        string(MAKE_C_IDENTIFIER "greetings_${language}_links_static_pie${greetings_linker_flags}" var)
        check_linker_flag(${language} "${greetings_linker_flags};-static-pie" ${var})
        if(NOT ${var})
            message(FATAL_ERROR "the toolchain cannot link a static PIE: choose another GREETINGS_LINK_MODE")
        endif()
    else()
        check_pie_supported(LANGUAGES ${language})
    endif()
    target_link_options(${target} PRIVATE ${mode_flags})

    if(GREETINGS_SANITIZE)
        set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
        target_compile_options(${target} PRIVATE ${sanitizers})
        target_link_options(${target} PRIVATE ${sanitizers})
    endif()
endfunction()
