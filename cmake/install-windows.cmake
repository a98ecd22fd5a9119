# The Windows archive, one per bitness (cpack -G ZIP in build/win32, build/win64):
#   MORVANTEPORTIO.DLL, libMORVANTEPORTIO.dll.a (MinGW), MORVANTEPORTIO.lib (MSVC),
#   morvanteportio.h, MORVANTEPORTIO.def, adcread.exe, README.md, LICENSE, CHANGELOG.md
#   simulator/DlPortIO.dll    the stand-in driver: the simulated card, for
#   simulator/README.txt      adcread --simulate and for work without the card
# The real DlPortIO.dll is not ours: it comes with the DlPortIO driver.
install(TARGETS morvanteportio RUNTIME DESTINATION .)
install(TARGETS adcread RUNTIME DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/libMORVANTEPORTIO.dll.a ${CMAKE_BINARY_DIR}/MORVANTEPORTIO.lib
              ${MORVANTE_INCLUDE_DIR}/morvanteportio.h ${CMAKE_SOURCE_DIR}/MORVANTEPORTIO.def
              ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
        DESTINATION .)
install(TARGETS dlportio_standin RUNTIME DESTINATION simulator)
install(FILES ${CMAKE_SOURCE_DIR}/sim/simulator-README.txt DESTINATION simulator RENAME README.txt)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
else()
    set(CPACK_SYSTEM_NAME win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME morvanteportio)
set(CPACK_PACKAGE_FILE_NAME morvanteportio-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)  # the files at the top of the folder it is unpacked into
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)  # adcread.exe's symbols stay in the build folder
include(CPack)
