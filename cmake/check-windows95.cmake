# ctest: a 32-bit program or DLL of the release starts on Windows 95: PE
# subsystem and OS version 4.0, imports only from the DLLs named in DLLS
# (KERNEL32.dll and msvcrt.dll, which adcread.exe needs, are the most), and
# from KERNEL32.dll only functions that Windows 95 has; and it carries a
# VERSIONINFO resource. (MORVANTEPORTIO.DLL's own check, check-pe.cmake, adds
# its exports and its instructions.)
# Run as: cmake -DFILE=... -DOBJDUMP=... "-DDLLS=KERNEL32.dll;msvcrt.dll" -P this-file
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/windows95-kernel32.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pe-file.cmake)

set(failures "")
morvante_pe_headers("${OBJDUMP}" "${FILE}" pe)

foreach(field MajorOSystemVersion MajorSubsystemVersion)
    if(NOT pe MATCHES "${field}\t+4\n")
        string(APPEND failures "  ${field} is not 4\n")
    endif()
endforeach()
foreach(field MinorOSystemVersion MinorSubsystemVersion)
    if(NOT pe MATCHES "${field}\t+0\n")
        string(APPEND failures "  ${field} is not 0\n")
    endif()
endforeach()
morvante_pe_has_versioninfo("${pe}" versioninfo)
if(NOT versioninfo)
    string(APPEND failures "  no VERSIONINFO (type 16) resource\n")
endif()

morvante_pe_imported_dlls("${pe}" dlls)
foreach(dll IN LISTS dlls)
    if(NOT dll IN_LIST DLLS)
        string(APPEND failures "  imports from ${dll}; only ${DLLS} are allowed\n")
    endif()
endforeach()
morvante_pe_imported_from("${pe}" KERNEL32.dll kernel32)
foreach(name IN LISTS kernel32)
    if(NOT name IN_LIST windows95_kernel32)
        string(APPEND failures "  KERNEL32!${name} is not known to be in Windows 95\n")
    endif()
endforeach()
if(NOT kernel32)
    string(APPEND failures "  no KERNEL32.dll functions found in the import table\n")
endif()

if(failures)
    message(FATAL_ERROR "${FILE}:\n${failures}")
endif()
list(LENGTH kernel32 n)
message(STATUS "${FILE}: PE 4.0, VERSIONINFO, ${n} KERNEL32 functions, all in Windows 95")
