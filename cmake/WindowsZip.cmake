# SPDX-License-Identifier: GPL-3.0-or-later
# coherence-shock-windows-x64.zip (target windows_zip, in a MinGW build):
# one folder with the DLL and the example program (bin), the import library
# and the .def file (lib), the C and C++ headers, the licence and a README.
set(SHOCK_ZIP_NAME coherence-shock-windows-x64)
set(SHOCK_ZIP ${CMAKE_BINARY_DIR}/${SHOCK_ZIP_NAME}.zip)
set(stage ${CMAKE_BINARY_DIR}/zip/${SHOCK_ZIP_NAME})
set(headers filter/coherence_shock.hpp filter/shock_raw.h filter/settings.h
            filter/shock_api.h)
list(TRANSFORM headers PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE header_paths)
add_custom_command(OUTPUT ${SHOCK_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip ${SHOCK_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/bin ${stage}/lib
          ${stage}/include/coherence-shock/filter
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:coherence_shock_shared>
          $<TARGET_FILE:shock_pnm> ${stage}/bin/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:coherence_shock_shared>
          ${SHOCK_DLL_DEF} ${stage}/lib/
  COMMAND ${CMAKE_COMMAND} -E copy ${header_paths}
          ${stage}/include/coherence-shock/filter/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/LICENSE
          ${stage}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy
          ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt ${stage}/
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${SHOCK_ZIP} --format=zip ${SHOCK_ZIP_NAME}
  DEPENDS coherence_shock_shared shock_pnm ${header_paths}
          ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt
  VERBATIM COMMENT "The Windows zip: ${SHOCK_ZIP_NAME}.zip")
add_custom_target(windows_zip DEPENDS ${SHOCK_ZIP})
