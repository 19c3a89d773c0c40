# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX
# threads variant, which std::thread needs):
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake ...
# Only the core, the shared library (libcoherence-shock-1.dll) and the
# programs over its C entries build for Windows: Debian has no MinGW GLib,
# GEGL, GIMP or libvips. Programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SHOCK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SHOCK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHOCK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SHOCK_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${SHOCK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Boost's headers (all the core uses of it) are the same for every target;
# the build's include path gets them alone, never the rest of /usr/include.
set(SHOCK_BOOST_ALONE ${CMAKE_BINARY_DIR}/boost-headers)
if(NOT EXISTS ${SHOCK_BOOST_ALONE}/boost AND EXISTS /usr/include/boost)
  file(MAKE_DIRECTORY ${SHOCK_BOOST_ALONE})
  file(CREATE_LINK /usr/include/boost ${SHOCK_BOOST_ALONE}/boost SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR ${SHOCK_BOOST_ALONE} CACHE PATH "Boost's headers alone")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Windows keeps the stack aligned to 16 bytes only, and GCC may spill the
# wide vector registers of the AVX2 and AVX-512 kernels with aligned moves
# that assume more: the assembler makes every such move an unaligned one.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
