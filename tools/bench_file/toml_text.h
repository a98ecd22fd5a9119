// The bench file's text as toml++ is given it, and the positions it gives
// back: what the reading (bench.cpp) and the editing (edit.cpp)
// of a bench file share.
#pragma once

// toml++ 3, header-only, from Debian's libtomlplusplus-dev. No wide-character
// paths: that support brings in Windows functions the 32-bit adcread.exe
// must not need (it starts on Windows 95); the file is read here, as bytes.
#define TOML_ENABLE_WINDOWS_COMPAT 0
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include <cstddef>
#include <string>

namespace bench {

// toml++ 3.3 reaches undefined behaviour on some characters beyond ASCII
// outside strings (its test for Unicode white space falls through for
// U+00A1..U+0499, U+FC08..U+FEFE and others). So it is given the file with
// every byte beyond ASCII made a backquote, which no name, unit or key may
// hold: the same bytes, lines and columns; the file's own bytes are taken
// back from it by position where a message quotes a string. A byte order
// mark at its start (Notepad writes one) is given as three blanks.
std::string for_the_parser(std::string text);

// The byte at which the 1-based (line, column) of toml++ falls in the text
// it was given: all ASCII (for_the_parser), so a column is a byte.
std::size_t offset_in(const std::string& text, const toml::source_position& at);

// The line of the first byte that is not part of UTF-8 text; 0 where all is.
long not_utf8(const std::string& text);

// The line of the first byte beyond ASCII outside a string or a comment; 0
// where there is none: TOML 1.0 allows such characters only there.
long non_ascii_outside_strings(const std::string& text);

// The line on which arrays and inline tables (and table headers' brackets)
// first nest more than `most` deep, outside strings and comments; 0 where
// they never do.
long nested_deeper_than(const std::string& text, int most);

}  // namespace bench
