# The Windows archive, one per bitness (cpack -G ZIP in build/win32, build/win64),
# unpacking into one folder, morvanteportio-VERSION-win32\ (or -win64\):
#   MORVANTEPORTIO.DLL, libMORVANTEPORTIO.dll.a (MinGW), MORVANTEPORTIO.lib (MSVC),
#   morvanteportio.h, MORVANTEPORTIO.def, adcread.exe, adcserve.exe,
#   README.txt (windows/README.txt, which lists these files), LICENSE.txt, CHANGELOG.txt
#   simulator/DlPortIO.dll    the stand-in driver: the simulated card, for
#   simulator/README.txt      adcread --simulate and for work without the card
# The text files have Windows line ends (CRLF), so that Notepad of every
# Windows shows them as lines. The real DlPortIO.dll is not ours: it comes
# with the DlPortIO driver.
install(TARGETS morvanteportio RUNTIME DESTINATION .)
install(TARGETS adcread adcserve RUNTIME DESTINATION .)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(BITS 32-bit)
else()
    set(BITS 64-bit)
endif()
# `source` as the text file `name` of the archive: Windows line ends, and
# plain ASCII, which Notepad shows alike in every code page (Windows 95's
# reads no UTF-8).
function(morvante_windows_text source name)
    configure_file(${source} ${CMAKE_BINARY_DIR}/windows-text/${name}.lf @ONLY)
    file(READ ${CMAKE_BINARY_DIR}/windows-text/${name}.lf text)
    foreach(pair "—;-" "–;-" "×;x" "µ;u" "…;..." "’;'" "“;\"" "”;\"")
        list(GET pair 0 from)
        list(GET pair 1 to)
        string(REPLACE "${from}" "${to}" text "${text}")
    endforeach()
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${CMAKE_BINARY_DIR}/windows-text/${name} "${text}")
endfunction()
morvante_windows_text(${CMAKE_SOURCE_DIR}/windows/README.txt README.txt)
morvante_windows_text(${CMAKE_SOURCE_DIR}/LICENSE LICENSE.txt)
morvante_windows_text(${CMAKE_SOURCE_DIR}/CHANGELOG.md CHANGELOG.txt)
morvante_windows_text(${CMAKE_SOURCE_DIR}/sim/simulator-README.txt simulator/README.txt)
install(FILES ${CMAKE_BINARY_DIR}/libMORVANTEPORTIO.dll.a ${CMAKE_BINARY_DIR}/MORVANTEPORTIO.lib
              ${MORVANTE_INCLUDE_DIR}/morvanteportio.h ${CMAKE_SOURCE_DIR}/MORVANTEPORTIO.def
              ${CMAKE_BINARY_DIR}/windows-text/README.txt ${CMAKE_BINARY_DIR}/windows-text/LICENSE.txt
              ${CMAKE_BINARY_DIR}/windows-text/CHANGELOG.txt
        DESTINATION .)
install(TARGETS dlportio_standin RUNTIME DESTINATION simulator)
install(FILES ${CMAKE_BINARY_DIR}/windows-text/simulator/README.txt DESTINATION simulator)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
else()
    set(CPACK_SYSTEM_NAME win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME morvanteportio)
set(CPACK_PACKAGE_FILE_NAME morvanteportio-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)  # one folder, named as the archive, wherever it is unpacked
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)  # adcread.exe's symbols stay in the build folder
include(CPack)
