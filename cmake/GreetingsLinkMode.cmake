# SPDX-License-Identifier: MIT
# What is linked into the program, as GREETINGS_LINK_MODE names:
#   shared      every runtime shared, a PIE: the plain build, as distributions
#               build their programs (the Debian package), and the sanitizer
#               build, as AddressSanitizer needs it.
#   static      everything inside, a static PIE: no dynamic loader at start-up.
#               The default preset and the binary release.
#   static-cxx  the C++ runtime and libgcc's unwinder inside, the C library
#               shared, a PIE: the binary release's program relinked to load
#               the system's C library, as its README shows.
# The mode also decides what cmake/GreetingsCxxRuntime.cmake tries to link,
# and what tests/check-link.sh expects of the binary
# (GREETINGS_TESTED_LINK_MODE, which a preset states where it builds another
# mode than shared).
include_guard(GLOBAL)
include(CheckLinkerFlag)
include(CheckPIESupported)
include(GreetingsFlags)

set(greetings_link_modes shared static static-cxx)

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

# Links the target in GREETINGS_LINK_MODE, with the sanitizers where asked for.
function(greetings_link target language)
    set(mode ${GREETINGS_LINK_MODE})
    if(NOT mode IN_LIST greetings_link_modes)
        message(FATAL_ERROR "GREETINGS_LINK_MODE is '${mode}': choose one of ${greetings_link_modes}")
    endif()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)

    # What start-up loads and relocates costs more than the dialogue: packed
    # relative relocations and section garbage collection trim the relocations,
    # and --as-needed drops the shared libraries nothing calls (libm, which
    # libc++ names). A dynamic program linked with -z pack-relative-relocs is
    # marked as needing a C library that reads them.
    greetings_add_flag(${target} ${language} compile "-f(no-)?function-sections" -ffunction-sections)
    greetings_add_flag(${target} ${language} compile "-f(no-)?data-sections" -fdata-sections)
    greetings_add_flag(${target} ${language} link "-Wl,-z,(no)?pack-relative-relocs" -Wl,-z,pack-relative-relocs
        packs)
    set_property(TARGET ${target} PROPERTY GREETINGS_PACKS_RELATIVE_RELOCS ${packs})
    greetings_add_flag(${target} ${language} link "-Wl,--(no-)?gc-sections" -Wl,--gc-sections)
    greetings_add_flag(${target} ${language} link "-Wl,--(no-)?as-needed" -Wl,--as-needed)

    if(mode STREQUAL "static")
        # Compiled with -fPIE, linked with -static-pie: position independent,
        # and relocated by the C library's own start-up code.
        check_linker_flag(${language} -static-pie greetings_${language}_links_static_pie)
        if(NOT greetings_${language}_links_static_pie)
            message(FATAL_ERROR "the toolchain cannot link a static PIE: install the C library's static archive (Debian's libc6-dev, Fedora's glibc-static) or choose GREETINGS_LINK_MODE=shared")
        endif()
    else()
        check_pie_supported(LANGUAGES ${language})
    endif()
    greetings_link_mode_flags(${mode} ${language} mode_flags)
    target_link_options(${target} PRIVATE ${mode_flags})

    if(GREETINGS_SANITIZE)
        set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
        target_compile_options(${target} PRIVATE ${sanitizers})
        target_link_options(${target} PRIVATE ${sanitizers})
    endif()
endfunction()
