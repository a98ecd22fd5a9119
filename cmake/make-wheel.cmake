# Builds the Python package's wheel for one platform, carrying its card
# libraries: stages python/ with the libraries in morvanteportio/lib/, then
# has pip (in a virtual environment over Debian's setuptools and wheel; no
# package index) build the wheel, tagged py3-none-PLATFORM.
# Run as: cmake -DPYTHON=... -DSOURCE=python/ -DSTAGE=... -DVENV=... -DOUT=dir
#               -DPLATFORM=manylinux_x86_64|win32|win_amd64 -DFILES=src=dest;...
#               -DVERSION=x.y.z -DLICENSE=path -DFACTS=_facts.py [-DOBJDUMP=...] -P this-file
# For manylinux_x86_64 the tag is manylinux_2_X_x86_64, with 2.X the highest
# GLIBC symbol version the libraries need: pip installs the wheel only where
# the C library is at least that new, and so where the libraries load.
# FILES pairs a built file with its path under morvanteportio/lib/.
cmake_policy(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${ARGN}\n${out}\n${err}")
    endif()
endfunction()

file(REMOVE_RECURSE "${STAGE}")
file(COPY "${SOURCE}/src" "${SOURCE}/pyproject.toml" "${SOURCE}/setup.py" "${SOURCE}/README.md"
     DESTINATION "${STAGE}" PATTERN "__pycache__" EXCLUDE PATTERN "lib" EXCLUDE PATTERN "_version.py" EXCLUDE PATTERN "_facts.py" EXCLUDE)
file(COPY_FILE "${LICENSE}" "${STAGE}/LICENSE")
file(WRITE "${STAGE}/src/morvanteportio/_version.py" "__version__ = \"${VERSION}\"\n")
file(COPY_FILE "${FACTS}" "${STAGE}/src/morvanteportio/_facts.py")
set(libraries "")
foreach(pair IN LISTS FILES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    list(APPEND libraries "${from}")
    get_filename_component(folder "${STAGE}/src/morvanteportio/lib/${to}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${from}" "${STAGE}/src/morvanteportio/lib/${to}")
endforeach()

if(NOT EXISTS "${VENV}/bin/python")
    run("${PYTHON}" -m venv --system-site-packages "${VENV}")
endif()
set(old_wheels "${OUT}/morvanteportio-*-py3-none-${PLATFORM}.whl")
if(PLATFORM STREQUAL "manylinux_x86_64")
    set(glibc_minor 0)
    foreach(library IN LISTS libraries)
        execute_process(COMMAND "${OBJDUMP}" -p "${library}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${OBJDUMP} -p failed on ${library}")
        endif()
        string(REGEX MATCHALL "GLIBC_2\\.[0-9]+" versions "${headers}")
        foreach(v IN LISTS versions)
            string(REGEX REPLACE "GLIBC_2\\." "" minor "${v}")
            if(minor GREATER glibc_minor)
                set(glibc_minor ${minor})
            endif()
        endforeach()
    endforeach()
    if(glibc_minor EQUAL 0)
        message(FATAL_ERROR "no GLIBC symbol version found in ${FILES}")
    endif()
    set(old_wheels "${OUT}/morvanteportio-*-py3-none-manylinux_*.whl")  # whatever glibc an earlier build needed
    set(PLATFORM manylinux_2_${glibc_minor}_x86_64)
endif()
file(GLOB old "${old_wheels}")
if(old)
    file(REMOVE ${old})
endif()
set(ENV{MORVANTEPORTIO_WHEEL_PLATFORM} "${PLATFORM}")
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
run("${VENV}/bin/python" -m pip wheel --quiet --no-index --no-build-isolation --no-deps "${STAGE}" -w "${OUT}")
file(GLOB made "${OUT}/morvanteportio-*-py3-none-${PLATFORM}.whl")
if(NOT made)
    message(FATAL_ERROR "pip made no py3-none-${PLATFORM} wheel in ${OUT}")
endif()
message(STATUS "wheel: ${made}")
