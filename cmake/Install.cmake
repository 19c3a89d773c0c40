# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` lays out, by component (one Debian package each):
#   runtime  the shared library libcoherence-shock.so.1 (on Windows the DLL)
#   library  the core as libcoherence-shock.a, the shared library's
#            libcoherence-shock.so link (the DLL's import library), the
#            public headers under include/coherence-shock/ and
#            coherence-shock.pc
#   tool     shock-filter (installed by cli/) and its man page
#   gimp2    the GIMP 2.10 plug-in, in GIMP's system plug-in folder
#   gimp3    the GIMP 3 plug-in likewise, where it is built
# The plug-in folders are GIMP's own (from its pkg-config file), outside the
# install prefix: that is where GIMP looks. Each component also carries the
# Debian copyright file for its package.

set(SHOCK_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/coherence-shock)

# The installed libcoherence-shock.a exports only the public names. A static
# archive of the core's objects would export every name one object uses from
# another, hidden or not; so the core's objects are linked into one
# relocatable object, whose hidden symbols then become local, and that one
# object is the archive. The in-tree shock_core, which the tests, the tool,
# the plug-ins and the GEGL module link, keeps its internals reachable.
# - The section groups (COMDAT) go: a program that instantiates the same
#   inline function or template (vorn::Image<float>, say) would otherwise
#   have the linker keep its copy and drop the library's, whose code then
#   points at a local symbol that is gone. Without them the library keeps
#   its own copies.
# - Every name in coherence_shock::detail is made local by name as well,
#   whatever visibility the compiler gave it (GCC 12 makes the dispatchers
#   of target_clones, say, visible).
install(TARGETS coherence_shock_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)

# The public headers include each other by these paths.
install(FILES filter/coherence_shock.hpp filter/shock_raw.h filter/settings.h
              filter/shock_api.h
        DESTINATION ${SHOCK_INCLUDE_SUBDIR}/filter COMPONENT library)
install(FILES image/image.hpp DESTINATION ${SHOCK_INCLUDE_SUBDIR}/image
        COMPONENT library)

# Windows users get the DLL with its import library, in a zip (the target
# windows_zip of a MinGW build); the static archive and the pkg-config file
# below are for Linux.
if(WIN32)
  include(cmake/WindowsZip.cmake)
  return()
endif()

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "no objcopy (binutils) to make the installed library")
endif()
set(SHOCK_EXPORTED_DIR ${CMAKE_CURRENT_BINARY_DIR}/exported)
set(SHOCK_EXPORTED_ARCHIVE ${SHOCK_EXPORTED_DIR}/libcoherence-shock.a)
add_custom_command(OUTPUT ${SHOCK_EXPORTED_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SHOCK_EXPORTED_DIR}
  COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib
          -o ${SHOCK_EXPORTED_DIR}/coherence-shock.o
          $<TARGET_OBJECTS:shock_core>
  COMMAND ${CMAKE_OBJCOPY} --remove-section=.group --localize-hidden --wildcard
          --localize-symbol=*15coherence_shock6detail*
          ${SHOCK_EXPORTED_DIR}/coherence-shock.o
  COMMAND ${CMAKE_COMMAND} -E rm -f ${SHOCK_EXPORTED_ARCHIVE}
  COMMAND ${CMAKE_AR} qc ${SHOCK_EXPORTED_ARCHIVE}
          ${SHOCK_EXPORTED_DIR}/coherence-shock.o
  COMMAND ${CMAKE_RANLIB} ${SHOCK_EXPORTED_ARCHIVE}
  DEPENDS shock_core $<TARGET_OBJECTS:shock_core>
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "The installed library: the core with only its public names")
add_custom_target(shock_exported_library ALL
                  DEPENDS ${SHOCK_EXPORTED_ARCHIVE})
install(FILES ${SHOCK_EXPORTED_ARCHIVE} DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT library)
configure_file(packaging/coherence-shock.pc.in coherence-shock.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/coherence-shock.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

# Man pages and the Debian changelog are installed compressed, as Debian
# wants them, without gzip's time stamp so that the files are reproducible.
find_program(GZIP gzip REQUIRED)
function(shock_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${GZIP} ${source}
            ${output}
    DEPENDS ${source} VERBATIM)
  get_filename_component(name ${output} NAME)
  add_custom_target(gzip-${name} ALL DEPENDS ${output})
endfunction()

# The man page is written by hand; install it once it is there.
if(SHOCK_CLI AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/docs/shock-filter.1)
  shock_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/shock-filter.1
             ${CMAKE_CURRENT_BINARY_DIR}/shock-filter.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/shock-filter.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# Installs a plug-in executable as plug-ins/coherence-shock/coherence-shock
# in the folder that the pkg-config module's gimplibdir names (both GIMP 2.10
# and GIMP 3 want a folder of the executable's own name). The folder can be
# set by hand in the cache variable var.
function(shock_install_gimp_plugin target module var component)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT ${var})
    pkg_get_variable(gimplibdir ${module} gimplibdir)
    if(NOT gimplibdir)
      message(FATAL_ERROR "${module}.pc gives no gimplibdir; set ${var} to "
                          "GIMP's system plug-ins folder")
    endif()
    set(${var} "${gimplibdir}/plug-ins" CACHE PATH
        "The system plug-ins folder the ${target} plug-in installs into")
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}>
          DESTINATION "${${var}}/coherence-shock" RENAME coherence-shock
          COMPONENT ${component})
  # Stripped like the installed targets (`cmake --install --strip`, and the
  # packages): a renamed program is not a target's install.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
      \"\$ENV{DESTDIR}${${var}}/coherence-shock/coherence-shock\"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"strip failed on the ${target} plug-in\")
    endif()
  endif()" COMPONENT ${component})
endfunction()

shock_install_gimp_plugin(coherence-shock gimp-2.0 GIMP2_SYSTEM_PLUGIN_DIR
                          gimp2)
set(SHOCK_GIMP3_PLUGIN_TARGET coherence-shock-gimp3 CACHE STRING
    "The target of the GIMP 3 plug-in")
shock_install_gimp_plugin(${SHOCK_GIMP3_PLUGIN_TARGET} gimp-3.0
                          GIMP3_SYSTEM_PLUGIN_DIR gimp3)
