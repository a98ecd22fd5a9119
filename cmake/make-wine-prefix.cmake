# ctest fixture: a fresh Wine prefix of the build's bitness, in which the 9x
# copy of the test program runs as Windows 98 (GetVersion() with bit 31 set).
# Where this machine cannot run the Wine of that bitness, it fails with one
# line that says why, and every test under Wine with it.
# Run as: cmake -DWINE=... -DWINESERVER=... -DARCH=win32|win64 -DPREFIX=... -DPROGRAM_9X=... -P this-file
cmake_policy(VERSION 3.25)
if(NOT EXISTS "${WINE}")
    if(ARCH STREQUAL "win32")
        message(FATAL_ERROR "no 32-bit Wine (${WINE}): scripts/setup.sh installs wine32:i386 where the kernel "
                            "runs 32-bit programs, and says so where it does not")
    endif()
    message(FATAL_ERROR "no Wine (${WINE}): scripts/setup.sh installs it")
endif()
execute_process(COMMAND "${WINE}" --version RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT rc EQUAL 0)
    string(STRIP "${error}" error)
    message(FATAL_ERROR "${WINE} does not run (${rc}: ${error}); a kernel without IA-32 emulation runs no "
                        "32-bit program, and so no 32-bit Wine")
endif()
file(REMOVE_RECURSE "${PREFIX}")
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEARCH} "${ARCH}")
execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed (${rc})")
endif()
execute_process(COMMAND "${WINE}" reg add "HKCU\\Software\\Wine\\AppDefaults\\${PROGRAM_9X}"
                        /v Version /d win98 /f RESULT_VARIABLE rc)
execute_process(COMMAND "${WINESERVER}" -w)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not set ${PROGRAM_9X} to Windows 98 (${rc})")
endif()
