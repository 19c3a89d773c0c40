# SPDX-License-Identifier: GPL-3.0-or-later
# Debian packages, one per component: `cpack -G DEB` in the build folder.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages: they install
# where the build was configured to, so that coherence-shock.pc and the
# files agree. Dependencies on shared libraries come from the binaries
# (dpkg-shlibdeps); the ones no binary shows are listed here. The first
# line of each description is the package's summary.

set(SHOCK_PACKAGE_MAINTAINER
    "coherence-shock maintainers <maintainers@coherence-shock.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")

# The package names, also the folder names of the copyright files.
set(SHOCK_PACKAGE_runtime libcoherence-shock${SHOCK_SOVERSION})
set(SHOCK_PACKAGE_library libcoherence-shock-dev)
set(SHOCK_PACKAGE_tool shock-filter)
set(SHOCK_PACKAGE_gimp2 gimp-plugin-coherence-shock)
set(SHOCK_PACKAGE_gimp3 gimp3-plugin-coherence-shock)
set(SHOCK_PACKAGE_geglop gegl-op-coherence-shock)
set(SHOCK_PACKAGE_python python3-coherence-shock)
set(SHOCK_PACKAGE_krita krita-plugin-coherence-shock)

set(SHOCK_PACKAGED_COMPONENTS runtime library)
if(SHOCK_CLI)
  list(APPEND SHOCK_PACKAGED_COMPONENTS tool)
endif()
if(TARGET coherence-shock)
  list(APPEND SHOCK_PACKAGED_COMPONENTS gimp2)
endif()
if(TARGET ${SHOCK_GIMP3_PLUGIN_TARGET})
  list(APPEND SHOCK_PACKAGED_COMPONENTS gimp3)
endif()
if(TARGET coherence-shock-gegl)
  list(APPEND SHOCK_PACKAGED_COMPONENTS geglop)
endif()
if(TARGET coherence_shock_python)
  list(APPEND SHOCK_PACKAGED_COMPONENTS python)
endif()
if(TARGET krita_plugin)
  list(APPEND SHOCK_PACKAGED_COMPONENTS krita)
endif()

# Every package carries the copyright file and the Debian changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(SHOCK_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
configure_file(packaging/changelog.in changelog.Debian @ONLY)
shock_gzip(${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian
           ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
foreach(component IN LISTS SHOCK_PACKAGED_COMPONENTS)
  install(FILES packaging/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
          DESTINATION
            ${CMAKE_INSTALL_DATAROOTDIR}/doc/${SHOCK_PACKAGE_${component}}
          COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coherence-shock)
set(CPACK_PACKAGE_VENDOR "coherence-shock")
set(CPACK_PACKAGE_CONTACT "${SHOCK_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL ${SHOCK_PACKAGED_COMPONENTS})
# The plug-ins install into GIMP's folder, an absolute path: staging the
# install under DESTDIR keeps it inside the package.
set(CPACK_SET_DESTDIR ON)
# The binaries are shipped stripped; their debug information is not shipped.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The shared library as Debian packages one: the runtime package named after
# its SONAME, with its shlibs file and the ldconfig trigger (CPack adds its
# own ldconfig calls too, which lintian only warns about), and the -dev
# package with the headers, the .so link, the static archive and the
# pkg-config file, tied to the runtime of the same version.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${SHOCK_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
configure_file(packaging/runtime/shlibs.in runtime/shlibs @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/runtime/shlibs
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/runtime/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "coherence-enhancing shock filter - shared library
A library that sharpens flow-like structures such as fingerprints, wood
grain or brush strokes into crisp edges along their orientation. It has C
entry points (for programs in any language, and for plug-ins that load it
at run time) and a C++ interface: a fast path over float images and 8-bit
buffers, and the plain reference routines.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${SHOCK_PACKAGE_library})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS
    "${SHOCK_PACKAGE_runtime} (= ${SHOCK_DEBIAN_VERSION}), libboost-dev (>= 1.74)")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "coherence-enhancing shock filter - development files
The headers, the pkg-config file and the static library of the
coherence-enhancing shock filter, which sharpens flow-like structures such
as fingerprints, wood grain or brush strokes into crisp edges along their
orientation: a fast path over float images and 8-bit buffers, the plain
reference routines, and C entry points.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${SHOCK_PACKAGE_tool})
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "coherence-enhancing shock filter for image files
shock-filter applies the coherence-enhancing shock filter of the GIMP
plug-in to image files from the command line, one or many at once, with
the plug-in's exact results on 8-bit files. Outputs are written
atomically; exit codes tell which files failed.")

set(CPACK_DEBIAN_GIMP2_PACKAGE_NAME ${SHOCK_PACKAGE_gimp2})
set(CPACK_DEBIAN_GIMP2_PACKAGE_DEPENDS "gimp (>= 2.10)")
set(CPACK_DEBIAN_GIMP2_PACKAGE_ENHANCES "gimp")
set(CPACK_COMPONENT_GIMP2_DESCRIPTION
    "coherence-enhancing shock filter plug-in for GIMP 2.10
Adds Filters > Enhance > Shock filter to GIMP: it sharpens flow-like
structures such as fingerprints, wood grain, hair or brush strokes into
crisp edges along their orientation, with a live preview. Scripts call it
as plug-in-coherence-shock.")

# In GIMP 3 the menu entry is the GEGL operation's and the plug-in is only
# a procedure, so the plug-in's package brings the operation's of the same
# build: whoever installs it gets the menu entry.
set(CPACK_DEBIAN_GIMP3_PACKAGE_NAME ${SHOCK_PACKAGE_gimp3})
set(CPACK_DEBIAN_GIMP3_PACKAGE_DEPENDS
    "gimp (>= 3.0), ${SHOCK_PACKAGE_geglop} (= ${SHOCK_DEBIAN_VERSION})")
set(CPACK_DEBIAN_GIMP3_PACKAGE_ENHANCES "gimp")
set(CPACK_COMPONENT_GIMP3_DESCRIPTION
    "coherence-enhancing shock filter for GIMP 3
Sharpens flow-like structures such as fingerprints, wood grain, hair or
brush strokes into crisp edges along their orientation. In GIMP 3 it is
Filters > Enhance > Shock filter, a non-destructive filter with GIMP's
on-canvas preview, which the GEGL operation of gegl-op-coherence-shock
(installed with this package) provides. This package adds the procedure
plug-in-coherence-shock for scripts and batch runs (Script-Fu, Python),
with its own dialog with a live preview when a script runs it
interactively; it has no menu entry of its own.")
if(gimp3 IN_LIST SHOCK_PACKAGED_COMPONENTS AND
   NOT geglop IN_LIST SHOCK_PACKAGED_COMPONENTS)
  message(WARNING "${SHOCK_PACKAGE_gimp3} depends on ${SHOCK_PACKAGE_geglop}, "
                  "which this build does not make: configure with "
                  "-DSHOCK_GEGL_OP=ON")
endif()

set(CPACK_DEBIAN_GEGLOP_PACKAGE_NAME ${SHOCK_PACKAGE_geglop})
set(CPACK_DEBIAN_GEGLOP_PACKAGE_ENHANCES "gimp, gegl")
set(CPACK_COMPONENT_GEGLOP_DESCRIPTION
    "coherence-enhancing shock filter as a GEGL operation
The operation coherence-shock:shock-filter for every GEGL program. In
GIMP 3 it is Filters > Enhance > Shock filter, a non-destructive,
re-editable filter with on-canvas preview; in GIMP 2.10 it is offered by
the GEGL Operation tool (Tools > GEGL Operation); the gegl command runs
it too.")

# The module is built for one Python version: the dependency dh_python3
# writes for an extension module, and numpy, which every call takes. Its
# shared libraries come from the binary like the others'.
if(TARGET coherence_shock_python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${SHOCK_PACKAGE_python})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  math(EXPR SHOCK_PYTHON_NEXT_MINOR "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), \
python3 (<< ${Python3_VERSION_MAJOR}.${SHOCK_PYTHON_NEXT_MINOR}), python3-numpy")
  # Its modules are byte-compiled on install and the results removed with it.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/python3/postinst
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/python3/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS
      "python3-dask, python3-distributed, python3-zarr")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
      "coherence-enhancing shock filter for numpy and Dask arrays
The Python 3 module coherence_shock: shock_filter sharpens flow-like
structures such as fingerprints, fibres, wood grain or seismic layers in a
numpy array into crisp edges along their orientation, with the exact
results of the shock-filter tool; coherence_shock.dask filters Dask arrays
chunk by chunk, on one machine or a cluster, with the same result.")
endif()

# The Krita plug-in is Python; the library it loads comes from its package.
set(CPACK_DEBIAN_KRITA_PACKAGE_NAME ${SHOCK_PACKAGE_krita})
set(CPACK_DEBIAN_KRITA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_KRITA_PACKAGE_DEPENDS
    "krita (>= 1:5.1), python3-pyqt5, ${SHOCK_PACKAGE_runtime} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_KRITA_PACKAGE_ENHANCES "krita")
set(CPACK_COMPONENT_KRITA_DESCRIPTION
    "coherence-enhancing shock filter plug-in for Krita
Adds Tools > Scripts > Shock filter... to Krita: it sharpens flow-like
structures such as fingerprints, wood grain, hair or brush strokes into
crisp edges along their orientation, into a new layer above the active
one, with the exact results of the shock-filter tool. Enable it in
Settings > Configure Krita > Python Plugin Manager.")

include(CPack)
