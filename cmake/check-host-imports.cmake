# ctest: a host linked through an import library imports the six functions
# from MORVANTEPORTIO.DLL under their bare names (no _ prefix, no @n suffix).
# Run as: cmake -DHOST=... -DOBJDUMP=... -DDEF=... -P this-file
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
morvante_read_exports("${DEF}" expected)
include(${CMAKE_CURRENT_LIST_DIR}/pe-file.cmake)
morvante_pe_headers("${OBJDUMP}" "${HOST}" pe)
morvante_pe_imported_dlls("${pe}" dlls)
if(NOT "MORVANTEPORTIO.DLL" IN_LIST dlls)
    message(FATAL_ERROR "${HOST} does not import from MORVANTEPORTIO.DLL")
endif()
morvante_pe_imported_from("${pe}" MORVANTEPORTIO.DLL found)
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${HOST} imports ${found} from MORVANTEPORTIO.DLL; expected ${expected}")
endif()
