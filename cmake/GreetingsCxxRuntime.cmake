# SPDX-License-Identifier: MIT
# The C++ standard library linked into the program, as GREETINGS_CXX_RUNTIME
# names: libstdc++, which every C++ compiler here can use, or libc++.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
include(GreetingsLinkMode)

# Links the target against GREETINGS_CXX_RUNTIME, after checking that a stream
# program links with it the way GREETINGS_LINK_MODE links.
function(greetings_use_cxx_runtime target)
    set(runtime ${GREETINGS_CXX_RUNTIME})
    if(runtime STREQUAL "libc++")
        set(packages "clang++ and, on Debian, the packages libc++-dev and libc++abi-dev")
    elseif(runtime STREQUAL "libstdc++")
        set(packages "g++ or clang++ and, on Debian, g++'s libstdc++-NN-dev package")
    else()
        message(FATAL_ERROR "GREETINGS_CXX_RUNTIME is ${runtime}: choose libstdc++ or libc++")
    endif()
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        if(runtime STREQUAL "libc++")
            message(FATAL_ERROR "GREETINGS_CXX_RUNTIME=libc++ needs ${packages}: configure with -DCMAKE_CXX_COMPILER=clang++")
        endif()
        return() # g++ knows only its own library
    endif()

    set(flags -stdlib=${runtime})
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
            target_compile_options(${target} PRIVATE ${flags})
            target_link_options(${target} PRIVATE ${flags} ${extra})
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "a program cannot be linked with ${runtime} as this build links (${link_flags}): it needs ${packages}")
endfunction()
