# SPDX-License-Identifier: MIT
# How the build adds a flag of its own: only where the packager's flags say
# nothing of it, and only where the toolchain takes it.
include_guard(GLOBAL)
include(CheckCompilerFlag)
include(CheckLinkerFlag)

# Adds FLAG to the target's KIND (compile or link) options for LANGUAGE,
# unless the packager's flags (CMAKE_<LANGUAGE>_FLAGS, or CMAKE_EXE_LINKER_FLAGS
# for link flags) already match GIVEN, a regular expression for any choice on
# the same matter, or the toolchain refuses it: a missing flag costs speed or
# hardening, never the build. Link flags are tried with the linker's warnings
# fatal, as GNU ld only warns about a -z keyword it does not know. Given a
# variable name after the flag, sets it to whether the flag is in effect,
# from the packager's flags or from here.
function(greetings_add_flag target language kind given flag)
    if(kind STREQUAL "link")
        set(packager_flags "${CMAKE_EXE_LINKER_FLAGS}")
    else()
        set(packager_flags "${CMAKE_${language}_FLAGS}")
    endif()
    if(packager_flags MATCHES "(^| )(${given})")
        string(FIND " ${packager_flags} " " ${flag} " at)
        set(in_effect OFF)
        if(at GREATER_EQUAL 0)
            set(in_effect ON)
        endif()
    else()
        string(MAKE_C_IDENTIFIER "greetings_${language}_${kind}${flag}" supported)
        if(kind STREQUAL "link")
            check_linker_flag(${language} "LINKER:--fatal-warnings;${flag}" ${supported})
        else()
            check_compiler_flag(${language} "${flag}" ${supported})
        endif()
        set(in_effect OFF)
        if(${supported})
            set(in_effect ON)
            cmake_language(CALL target_${kind}_options ${target} PRIVATE "${flag}")
        endif()
    endif()
    if(ARGC GREATER 5)
        set(${ARGV5} ${in_effect} PARENT_SCOPE)
    endif()
endfunction()
