// adcserve's log: one line at a time on stderr (the journal, under
// systemd), each whole, however many threads say something at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvante::adcserve {

// The longest line the log says, its line end apart: a path or a note in
// one can make it long.
constexpr std::size_t longest_said = 511;
// `line` as the log says it: as it is where it fits longest_said; else its
// first bytes, cut where a character ends, then "..." to say it was cut,
// longest_said bytes in all at most. The paths and notes in the log are
// UTF-8: a character cut in two (a lone 0xC3 of an 'é' in a folder's name)
// would make the line no text to a reader of the journal, and would not
// say that anything was cut.
std::string said_line(std::string_view line);

// The log's lines, on stderr, each whole (said_line).
void say(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace morvante::adcserve
