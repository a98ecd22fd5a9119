# The panel's files built into adcserve: a .cpp of byte arrays, one a file,
# and the table adcserve/panel.h declares (embedded_files). Run as a script
# at build time, so that an edit of a page file rebuilds the program:
#   cmake -DOUT=panel_files.cpp -DFILES="a.html;b.js" -P cmake/embed.cmake
# Each file is named in the table by its name alone ("panel.js").
cmake_policy(VERSION 3.25)

set(arrays "")
set(table "")
set(i 0)
foreach(path IN LISTS FILES)
    get_filename_component(name "${path}" NAME)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    # Sixteen bytes a line: "0xab,"
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "const unsigned char file_${i}[] = {\n${bytes}0};\n")
    string(APPEND table "    {\"${name}\", file_${i}, ${size}},\n")
    math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}.new"
"// Written by cmake/embed.cmake from the panel's files: do not edit.
#include \"panel.h\"

namespace morvante::adcserve {
namespace {
${arrays}}  // namespace

const EmbeddedFile embedded_files[] = {
${table}};
const std::size_t embedded_file_count = ${i};

}  // namespace morvante::adcserve
")
# Only a change touches the file, so that nothing else is rebuilt for none.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
