# SPDX-License-Identifier: MIT
# The start-up layout: lld puts the functions and data that a short dialogue
# touches first, in the order layout/startup.order lists them, so that start-up
# maps in fewer pages. layout/regenerate makes that file from a native trace of
# the default build (a static PIE with libc++); other builds link other
# symbols, and GNU ld cannot order sections, so they go without it.
include_guard(GLOBAL)
include(GreetingsHardening)

set(greetings_startup_order ${PROJECT_SOURCE_DIR}/layout/startup.order)

# True when the target would be laid out for start-up.
function(greetings_startup_layout_applies out)
    if(GREETINGS_STARTUP_LAYOUT AND greetings_has_lld AND GREETINGS_LINK_MODE STREQUAL "static"
       AND GREETINGS_CXX_RUNTIME STREQUAL "libc++")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

function(greetings_lay_out_for_startup target)
    greetings_startup_layout_applies(applies)
    if(applies)
        target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${greetings_startup_order})
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${greetings_startup_order})
    endif()
endfunction()
