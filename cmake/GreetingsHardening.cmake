# SPDX-License-Identifier: MIT
# The protections distributions build their packages with. Where the
# packager's flags choose one already (dpkg-buildflags does most), theirs
# stands and nothing is doubled; tests/check-link.sh shows what the binary
# ends up with, though nothing in a binary shows -fstack-clash-protection.
include_guard(GLOBAL)
include(GreetingsFlags)

function(greetings_harden target language)
    greetings_add_flag(${target} ${language} compile "-f(no-)?stack-protector" -fstack-protector-strong)
    greetings_add_flag(${target} ${language} compile "-f(no-)?stack-clash-protection" -fstack-clash-protection)
    greetings_add_flag(${target} ${language} compile "-f(no-)?cf-protection" -fcf-protection)
    greetings_add_flag(${target} ${language} link "-Wl,-z,(no)?relro" -Wl,-z,relro)
    greetings_add_flag(${target} ${language} link "-Wl,-z,(now|lazy)" -Wl,-z,now)
    greetings_add_flag(${target} ${language} link "-Wl,-z,(no)?execstack" -Wl,-z,noexecstack)
    # Fortified calls need the optimiser to see object sizes, and clash with
    # ASan's interceptors.
    if(NOT GREETINGS_SANITIZE AND NOT CMAKE_${language}_FLAGS MATCHES "_FORTIFY_SOURCE")
        target_compile_definitions(${target} PRIVATE
            $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endif()
endfunction()
