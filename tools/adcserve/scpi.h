// The instrument language as adcserve reads it: SCPI-99 headers and IEEE
// 488.2 common commands, split at ';' with the usual path rules, each
// resolved against a table of commands (commands.cpp) whose entries say what
// parameters each form takes; the parameters are lexed, counted, typed and
// bounded here, once for every command, so that a handler gets values it can
// use as they are. The standard error numbers and texts are one list.
// Nothing here touches the card or a socket: a line goes in, checked
// commands come out (and the fuzz target feeds it everything).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvante::adcserve {
class Instrument;  // instrument.h: what a command acts on
}

namespace morvante::adcserve::scpi {

// ---- Errors: the standard numbers and texts -------------------------------------
// -1xx command errors (the line ends there), -2xx execution errors, -3xx
// device errors, -4xx query errors; each sets its bit of the event status
// register.
#define MORVANTE_SCPI_ERRORS(X)                                    \
    X(none, 0, "No error")                                         \
    X(syntax, -102, "Syntax error")                                \
    X(invalid_separator, -103, "Invalid separator")                \
    X(data_type, -104, "Data type error")                          \
    X(parameter_not_allowed, -108, "Parameter not allowed")        \
    X(missing_parameter, -109, "Missing parameter")                \
    X(undefined_header, -113, "Undefined header")                  \
    X(init_ignored, -213, "Init ignored")                          \
    X(settings_conflict, -221, "Settings conflict")                \
    X(data_out_of_range, -222, "Data out of range")                \
    X(illegal_value, -224, "Illegal parameter value")              \
    X(out_of_memory, -225, "Out of memory")                        \
    X(data_stale, -230, "Data corrupt or stale")                   \
    X(hardware, -240, "Hardware error")                            \
    X(queue_overflow, -350, "Queue overflow")                      \
    X(input_overrun, -363, "Input buffer overrun")

namespace error {
#define MORVANTE_SCPI_ERROR_NUMBER(name, number, text) constexpr int name = number;
MORVANTE_SCPI_ERRORS(MORVANTE_SCPI_ERROR_NUMBER)
#undef MORVANTE_SCPI_ERROR_NUMBER
}  // namespace error

// "Syntax error", "Undefined header", ...; "Error" for a number not in the list.
const char* error_text(int number);

// The channels a card has: a channel list names only these.
constexpr int channels_on_card = 2;

// ---- What a command takes -------------------------------------------------------

// One parameter a form of a command takes.
struct Slot {
    enum class Kind {
        none,      // no parameter here
        whole,     // a whole number from low to high, or MINimum, MAXimum, DEFault
        seconds,   // a number of seconds from low to high, or MINimum, MAXimum, DEFault
        choice,    // one of `words`' mnemonics, "IMMediate|TIMer"
        on_off,    // ON, OFF, 1 or 0
        channels,  // a channel list, (@0,1)
    };
    Kind kind = Kind::none;
    bool optional = false;
    double low = 0, high = 0, def = 0;  // whole, seconds
    bool infinity = false;              // whole, seconds: INFinity (or 9.9E+37) is a value too
    const char* words = "";             // choice: its mnemonics, '|' between them
    const char* beyond = "";            // whole, seconds: why the bounds are where they are, said past them
};

// SCPI's infinity as a number: 9.9E+37 is INFinity where a slot takes it,
// and a count or a duration of INFinity answers it.
constexpr double infinity_number = 9.9e37;

// A value as a handler gets it, checked against its slot.
struct Value {
    bool given = false;
    double number = 0;        // whole, seconds (a whole number is exact)
    bool infinite = false;    // whole, seconds: INFinity
    int choice = -1;          // choice: which of the words, from 0; on_off: 1 ON, 0 OFF
    std::vector<int> channels;  // channels: in the order written, each at most once
};

// One command of a line, checked, as its handler gets it.
struct Call {
    bool query = false;
    std::string header;  // as the client wrote it, for messages (quoted: at most quoted_bytes of it)
    std::string name;    // the table's header without its optional nodes ("TRIGger:SOURce"), for messages
    Value values[2];
};

// Carries out a call on a connection's instrument, appending a query's answer.
using Handler = void (*)(Instrument& instrument, const Call& call, std::string& answer);

// An entry of the command table: the header pattern (long forms with the
// short form in capitals, [optional] nodes, "*IDN" for a common command),
// and for each form, the command and the query, its handler (none: the form
// does not exist) and what it takes.
struct Command {
    const char* pattern;
    Handler set = nullptr;
    Slot set_takes[2] = {};
    Handler query = nullptr;
    Slot query_takes[2] = {};
};

// ---- Reading a line --------------------------------------------------------------

// A command of a line: its entry and its checked call, or the error that
// ends the line there, with a word on why (after the standard text).
struct Parsed {
    const Command* command = nullptr;
    Call call;
    int error = error::none;
    std::string why;
};

// Splits one program message (a line, without its terminator) into its
// commands, each resolved against `table` with the path the one before it
// left (a leading ':' goes back to the root; common commands leave the path
// as it is), and its parameters checked against what its form takes. A
// command with an error ends the list: what follows it on the line is not read.
std::vector<Parsed> parse_line(std::string_view line, std::span<const Command> table);

// Whether `word` (character data) is `mnemonic` in its short or long form:
// the short form is the long form's leading capitals (INFinity: INF).
bool is_word(std::string_view word, std::string_view mnemonic);

// A number as a message shows it: the fewest digits that read back as the
// number itself (1000000001, not 1e+09).
std::string number_words(double value);

// The most a message quotes of what a client sent: a word of a megabyte
// gives an error of a hundred bytes or so, not a megabyte in the queue.
constexpr std::size_t quoted_bytes = 40;

// What a message quotes of the input: its first `quoted_bytes` bytes, "..."
// after them where there are more; a byte that is not printable ASCII (and
// '\\', '"') escaped as C writes it: \r, \n, \t, \\, \x22, \x01.
std::string quoted(std::string_view text);

}  // namespace morvante::adcserve::scpi
