# ctest: the PE file of MORVANTEPORTIO.DLL is what host programs and old
# Windows loaders need it to be.
#   - export directory names "MORVANTEPORTIO.DLL" and holds exactly the export
#     list's names, undecorated, at the export list's ordinals;
#   - imports from KERNEL32.dll and DlPortIO.dll only, DlPortIO's two byte
#     functions only;
#   - carries a VERSIONINFO resource;
#   - 32-bit: no instruction newer than the i486 (no cmov/fcmov/fcomi, no
#     MMX/SSE, no Pentium additions).
# What every 32-bit file of the release must be for Windows 95 (PE version
# 4.0, KERNEL32 functions that 95 has) is check-windows95.cmake's, which the
# win32 preset runs on this DLL too.
# Run as: cmake -DDLL=... -DDEF=... -DOBJDUMP=... -DBITS=32|64 -P this-file
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/exports.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pe-file.cmake)

set(failures "")
macro(fail msg)
    string(APPEND failures "  ${msg}\n")
endmacro()

morvante_pe_headers("${OBJDUMP}" "${DLL}" pe)

# ---- Exports -------------------------------------------------------------------
if(NOT pe MATCHES "\nName[ \t]+[0-9a-f]+ MORVANTEPORTIO\\.DLL\n")
    fail("export directory does not name MORVANTEPORTIO.DLL")
endif()
if(NOT pe MATCHES "Ordinal Base[ \t]+1\n")
    fail("ordinal base is not 1")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [^\n]*\n)*" name_table "${pe}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${name_table}")
set(found "")
foreach(row IN LISTS rows)
    string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${row}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + 1")
    list(APPEND found "${CMAKE_MATCH_2}@${ordinal}")
endforeach()
morvante_read_numbered_exports("${DEF}" expected)
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
    fail("exports (name@ordinal): ${found}; expected ${expected}")
endif()

# ---- Imports -------------------------------------------------------------------
morvante_pe_imported_dlls("${pe}" dlls)
list(SORT dlls)
if(NOT dlls STREQUAL "DlPortIO.dll;KERNEL32.dll")
    fail("imports from ${dlls}; only KERNEL32.dll and DlPortIO.dll are allowed")
endif()

morvante_pe_imported_from("${pe}" DlPortIO.dll driver_functions)
list(SORT driver_functions)
if(NOT driver_functions STREQUAL "DlPortReadPortUchar;DlPortWritePortUchar")
    fail("DlPortIO.dll functions imported: ${driver_functions}")
endif()

morvante_pe_imported_from("${pe}" KERNEL32.dll kernel_functions)
if(NOT kernel_functions)
    fail("no KERNEL32.dll functions found in the import table")
endif()

# ---- Resources -----------------------------------------------------------------
morvante_pe_has_versioninfo("${pe}" versioninfo)
if(NOT versioninfo)
    fail("no VERSIONINFO (type 16) resource")
endif()

if(BITS EQUAL 32)
    # ---- Instructions: i486 at most -------------------------------------------
    execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${DLL}" OUTPUT_VARIABLE code)
    string(REGEX MATCHALL "\n *[0-9a-f]+:\t[^\n]*" insns "${code}")
    set(newer "")
    foreach(line IN LISTS insns)
        if(line MATCHES "\t(cmov[a-z]*|fcmov[a-z]*|f[u]?comip?|cmpxchg8b|rdtsc|rdmsr|cpuid|sysenter|syscall|movbe|popcnt|lzcnt|tzcnt|ud1|emms|prefetch[a-z0-9]*|[a-z]*fence)([ \t]|$)"
           OR line MATCHES "%[xy]?mm[0-9]")
            list(APPEND newer "${line}")
        endif()
    endforeach()
    if(newer)
        list(LENGTH newer n)
        list(SUBLIST newer 0 5 shown)
        fail("${n} instructions newer than the i486, e.g.:${shown}")
    endif()
endif()

if(failures)
    message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
message(STATUS "${DLL}: exports ${found}; imports ${dlls}: ${kernel_functions} ${driver_functions}")
