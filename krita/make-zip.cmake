# SPDX-License-Identifier: GPL-3.0-or-later
# Zips the staged plug-in (PYKRITA: the .desktop file and the NAME folder)
# into ZIP, with DLL in NAME/lib/ when it is given and exists.
set(dll_copy ${PYKRITA}/${NAME}/lib/libcoherence-shock-1.dll)
file(REMOVE ${dll_copy})
if(DLL AND EXISTS ${DLL})
  file(COPY_FILE ${DLL} ${dll_copy})
  message(STATUS "The zip carries ${DLL}")
else()
  message(STATUS "No Windows DLL given (SHOCK_KRITA_WINDOWS_DLL): Linux only")
endif()
file(REMOVE ${ZIP})
# The folder itself goes in, with its own entry: Krita's importer looks for
# the module by its folder's entry.
file(REMOVE_RECURSE ${PYKRITA}/${NAME}/__pycache__)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip
                        ${NAME}.desktop ${NAME}
                WORKING_DIRECTORY ${PYKRITA} COMMAND_ERROR_IS_FATAL ANY)
