# SPDX-License-Identifier: GPL-3.0-or-later
# The core under emscripten, for the web page (web/CMakeLists.txt).

# emscripten looks for packages only inside its own sysroot. The core needs
# nothing but Boost's headers: the host's, through a folder that holds them
# alone (the host's whole include folder would hide emscripten's C library).
find_path(SHOCK_HOST_BOOST boost/shared_ptr.hpp PATHS /usr/include
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-boost)
file(CREATE_LINK ${SHOCK_HOST_BOOST}/boost ${CMAKE_BINARY_DIR}/host-boost/boost
     SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                      ${CMAKE_BINARY_DIR}/host-boost)

# SIMD128 carries GCC's vector types. Relaxed SIMD stays off: its fused
# multiply-add would change the bytes. Exceptions are wasm's own, so that
# running out of memory comes back as the core's status, not an abort.
add_compile_options(-msimd128 -fwasm-exceptions)
add_link_options(-fwasm-exceptions)
