# A PE file as `objdump -p` prints it: one place that reads its import table
# and its resources, for every check of our Windows files and hosts.

# `objdump -p` of `file`, into out_var; stops the check where objdump fails.
function(morvante_pe_headers objdump file out_var)
    execute_process(COMMAND "${objdump}" -p "${file}" OUTPUT_VARIABLE pe RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${objdump} -p failed on ${file}")
    endif()
    set(${out_var} "${pe}" PARENT_SCOPE)
endfunction()

# The DLLs the file imports from, as the import table names them.
function(morvante_pe_imported_dlls pe out_var)
    string(REGEX MATCHALL "DLL Name: [^\n]+" rows "${pe}")
    list(TRANSFORM rows REPLACE "^DLL Name: " "")
    set(${out_var} "${rows}" PARENT_SCOPE)
endfunction()

# The names the file imports from `dll`, exactly as they stand (a decorated
# _Init@0 stays so); empty where it imports nothing from it.
function(morvante_pe_imported_from pe dll out_var)
    set(names "")
    string(FIND "${pe}" "DLL Name: ${dll}\n" at)
    if(at GREATER -1)
        string(SUBSTRING "${pe}" ${at} -1 tail)
        string(REGEX MATCH "DLL Name: [^\n]+\n[^\n]*Member-Name[^\n]*\n((\t[0-9a-f]+\t +[0-9]+ +[^\n]+\n)*)" _ "${tail}")
        string(REGEX MATCHALL "[^ \t\n]+\n" rows "${CMAKE_MATCH_1}")
        foreach(row IN LISTS rows)
            string(STRIP "${row}" row)
            list(APPEND names "${row}")
        endforeach()
    endif()
    set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# Whether the file carries a VERSIONINFO resource (type 16).
function(morvante_pe_has_versioninfo pe out_var)
    if(pe MATCHES "Type Table:[^\n]*\n[^\n]*Entry: ID: 0x000010,")
        set(${out_var} TRUE PARENT_SCOPE)
    else()
        set(${out_var} FALSE PARENT_SCOPE)
    endif()
endfunction()
