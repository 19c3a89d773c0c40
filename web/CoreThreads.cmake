# SPDX-License-Identifier: GPL-3.0-or-later
# The threaded page's core: the same sources, built for shared memory.
# Included from the top folder, so that its per-file options hold here too.
add_library(shock_core_threads STATIC ${shock_core_sources})
target_compile_options(shock_core_threads PUBLIC -pthread)
target_link_options(shock_core_threads PUBLIC -pthread)
target_include_directories(shock_core_threads PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(shock_core_threads PUBLIC Boost::headers)
target_compile_definitions(shock_core_threads PRIVATE SHOCK_BUILDING_LIBRARY
                           INTERFACE SHOCK_STATIC)
set_target_properties(shock_core_threads PROPERTIES CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON)
