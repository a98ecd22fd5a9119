# The facts adcread, adcserve and the Python package share
# (tools/common/facts.txt), written as a C++ header and a Python module; with
# them the library's "no reading" value, read from the public header's
# MORVANTEPORTIO_NO_READING, so that Python has it from the one place too.
#
# In the build: include(cmake/facts.cmake), then
#   morvante_write_facts(FACTS HEADER_IN CPP_OUT PYTHON_OUT)
# As a script (the Debian package's build, which makes the Python package
# apart from the CMake build):
#   cmake -DFACTS=tools/common/facts.txt -DHEADER_IN=include/morvanteportio.h.in
#         -DPYTHON_OUT=python/src/morvanteportio/_facts.py -P cmake/facts.cmake
cmake_policy(VERSION 3.25)

# Appends to `out_cpp` and `out_py` the one fact `name` = `value` (a number,
# a "text" or a [ "list", "of texts" ]), after `comment` (its comment lines,
# without their '#').
function(_morvante_fact name value comment out_cpp out_py)
    set(cpp "${${out_cpp}}")
    set(py "${${out_py}}")
    string(TOUPPER "${name}" py_name)
    foreach(line IN LISTS comment)
        string(APPEND cpp "//${line}\n")
        string(APPEND py "#${line}\n")
    endforeach()
    if(value MATCHES "^\"([^\"\\\\]*)\"$")
        string(APPEND cpp "constexpr const char* ${name} = \"${CMAKE_MATCH_1}\";\n")
        string(APPEND py "${py_name} = \"${CMAKE_MATCH_1}\"\n")
    elseif(value MATCHES "^<open>(.*)<close>$")
        set(items "${CMAKE_MATCH_1}")
        string(REGEX MATCHALL "\"[^\"\\\\]*\"" texts "${items}")
        string(REGEX REPLACE "\"[^\"\\\\]*\"|[ ,]" "" rest "${items}")
        if(NOT rest STREQUAL "" OR NOT texts)
            message(FATAL_ERROR "facts: ${name}: a list holds texts, \"a\", \"b\": ${value}")
        endif()
        list(JOIN texts ", " joined)
        string(APPEND cpp "constexpr const char* ${name}[] = {${joined}};\n")
        string(APPEND py "${py_name} = (${joined},)\n")
    elseif(value MATCHES "^-?[0-9]+$")
        # An int where one holds it, a long long where it does not.
        if(value GREATER 2147483647 OR value LESS -2147483648)
            string(APPEND cpp "constexpr long long ${name} = ${value};\n")
        else()
            string(APPEND cpp "constexpr int ${name} = ${value};\n")
        endif()
        string(APPEND py "${py_name} = ${value}\n")
    elseif(value MATCHES "^-?[0-9]+(\\.[0-9]*)?([eE][-+]?[0-9]+)?$")
        string(APPEND cpp "constexpr double ${name} = ${value};\n")
        string(APPEND py "${py_name} = ${value}\n")
    else()
        message(FATAL_ERROR "facts: ${name} = ${value}: a fact is a number, a \"text\" or a [ \"list\" ]")
    endif()
    set(${out_cpp} "${cpp}" PARENT_SCOPE)
    set(${out_py} "${py}" PARENT_SCOPE)
endfunction()

# Writes `cpp_out` (or nothing where it is "") and `py_out` from `facts` and
# the public header `header_in`. A file whose text would not change is left
# alone, so that what includes it is not built again.
function(morvante_write_facts facts header_in cpp_out py_out)
    set(cpp "// Written by the build from tools/common/facts.txt: change that file, not this one.\n"
            "#pragma once\n\nnamespace morvante::facts {\n")
    set(py "\"\"\"Written by the build from tools/common/facts.txt: change that file, not this one.\"\"\"\n")
    string(JOIN "" cpp ${cpp})
    # A list of lines: ';' (which a text may hold) and brackets (which would
    # join list items) stand in other words until the text is written.
    file(READ "${facts}" text)
    string(REPLACE ";" "<semicolon>" text "${text}")
    string(REPLACE "[" "<open>" text "${text}")
    string(REPLACE "]" "<close>" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(comment "")
    set(names "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^#(.*)$")
            list(APPEND comment "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^([a-z][a-z0-9_]*) = (.+)$")
            set(name "${CMAKE_MATCH_1}")
            if(name IN_LIST names)
                message(FATAL_ERROR "facts: ${name} is written twice in ${facts}")
            endif()
            list(APPEND names "${name}")
            string(APPEND cpp "\n")
            string(APPEND py "\n")
            _morvante_fact("${name}" "${CMAKE_MATCH_2}" "${comment}" cpp py)
            set(comment "")
        elseif(line STREQUAL "")
            set(comment "")  # a comment over a group, not over the fact after it
        else()
            message(FATAL_ERROR "facts: not a fact, a comment or an empty line in ${facts}: ${line}")
        endif()
    endforeach()
    # The library's own, from its public header.
    file(STRINGS "${header_in}" defined REGEX "^#define MORVANTEPORTIO_NO_READING ")
    if(NOT defined MATCHES "^#define MORVANTEPORTIO_NO_READING ([0-9.eE+-]+)f$")
        message(FATAL_ERROR "facts: ${header_in} defines no MORVANTEPORTIO_NO_READING")
    endif()
    string(APPEND py "\n# What the card library returns where it has no reading (its public header's\n"
                     "# MORVANTEPORTIO_NO_READING).\nNO_READING = ${CMAKE_MATCH_1}\n")
    string(APPEND cpp "\n}  // namespace morvante::facts\n")
    foreach(out cpp py)
        string(REPLACE "<semicolon>" ";" ${out} "${${out}}")
        string(REPLACE "<open>" "[" ${out} "${${out}}")
        string(REPLACE "<close>" "]" ${out} "${${out}}")
    endforeach()
    if(NOT cpp_out STREQUAL "")
        file(CONFIGURE OUTPUT "${cpp_out}" CONTENT "${cpp}" @ONLY)
    endif()
    file(CONFIGURE OUTPUT "${py_out}" CONTENT "${py}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED CPP_OUT)
        set(CPP_OUT "")
    endif()
    morvante_write_facts("${FACTS}" "${HEADER_IN}" "${CPP_OUT}" "${PYTHON_OUT}")
endif()
