# SPDX-License-Identifier: MIT
# The C++ standard library linked into the program, as GREETINGS_CXX_RUNTIME
# names: the compiler's own (default), libstdc++, which every C++ compiler
# here can use, or libc++.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
include(GreetingsLinkMode)

# Links the target against GREETINGS_CXX_RUNTIME, after checking that a stream
# program links with it the way GREETINGS_LINK_MODE links.
function(greetings_use_cxx_runtime target)
    set(runtime ${GREETINGS_CXX_RUNTIME})
    # Debian names a library of another architecture than the build machine's
    # with that architecture.
    set(for_target "")
    if(CMAKE_CROSSCOMPILING)
        set(for_target " for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    if(runtime STREQUAL "libc++")
        set(packages "clang++ and, on Debian, the package libc++-dev${for_target}")
    elseif(runtime STREQUAL "libstdc++" OR runtime STREQUAL "default")
        set(packages "a C++ compiler and its C++ library: on Debian, g++, or clang++ with g++'s libstdc++-NN-dev${for_target}")
    else()
        message(FATAL_ERROR "GREETINGS_CXX_RUNTIME is ${runtime}: choose default, libstdc++ or libc++")
    endif()
    # clang++ builds for the machine it runs on unless told another target;
    # it would then link this machine's libraries, or find none.
    if(CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT CMAKE_CXX_COMPILER_TARGET)
        message(FATAL_ERROR "clang++ builds for ${CMAKE_HOST_SYSTEM_PROCESSOR} unless told: to build for ${CMAKE_SYSTEM_PROCESSOR}, configure with -DCMAKE_CXX_COMPILER_TARGET=TRIPLET (on Debian, DEB_HOST_GNU_TYPE)")
    endif()
    set(flags "")
    if(runtime STREQUAL "default")
        # Whichever the compiler links by itself.
    elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        if(runtime STREQUAL "libc++")
            message(FATAL_ERROR "GREETINGS_CXX_RUNTIME=libc++ needs ${packages}: configure with -DCMAKE_CXX_COMPILER=clang++")
        endif()
        # g++ knows only its own library
    else()
        set(flags -stdlib=${runtime})
    endif()

    greetings_link_mode_flags("${GREETINGS_LINK_MODE}" CXX mode_flags)
    set(link_flags ${flags} ${mode_flags})
    # A static libc++ may leave its ABI library out (LLVM's own builds do;
    # Debian's merges it in). The unwinder is whichever the toolchain links.
    set(abi_library "")
    if(runtime STREQUAL "libc++")
        set(abi_library -lc++abi)
    endif()
    set(CMAKE_REQUIRED_FLAGS ${flags})
    set(CMAKE_REQUIRED_QUIET ON)
    set(program "#include <iostream>\n#include <string>\nint main() { std::string s; std::getline(std::cin, s); std::cout << s << std::endl; }")
    foreach(extra IN ITEMS "" ${abi_library})
        string(MAKE_C_IDENTIFIER "greetings_links_${runtime}_${GREETINGS_LINK_MODE}${extra}" var)
        set(CMAKE_REQUIRED_LINK_OPTIONS ${link_flags} ${extra})
        check_cxx_source_compiles("${program}" ${var})
        if(${var})
            message(STATUS "C++ runtime: ${runtime} ${extra}")
            if(flags OR extra)
                target_compile_options(${target} PRIVATE ${flags})
                target_link_options(${target} PRIVATE ${flags} ${extra})
            endif()
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "a program cannot be linked with ${runtime} as this build links (${link_flags}): it needs ${packages}")
endfunction()
