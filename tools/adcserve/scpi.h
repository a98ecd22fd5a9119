// The instrument language as adcserve reads it: SCPI-99 headers and IEEE
// 488.2 common commands, split at ';' with the usual path rules, their
// parameters lexed and typed, and the standard error numbers and texts.
// Nothing here touches the card or a socket: a line goes in, commands come
// out (and the fuzz target feeds it everything).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvante::adcserve::scpi {

// ---- Errors: the standard numbers and texts -------------------------------------
namespace error {
constexpr int none = 0;
constexpr int command = -100;               // the class: not used alone
constexpr int syntax = -102;
constexpr int invalid_separator = -103;
constexpr int data_type = -104;
constexpr int parameter_not_allowed = -108;
constexpr int missing_parameter = -109;
constexpr int undefined_header = -113;
constexpr int header_suffix = -114;
constexpr int settings_conflict = -221;
constexpr int data_out_of_range = -222;
constexpr int illegal_value = -224;
constexpr int out_of_memory = -225;
constexpr int init_ignored = -213;
constexpr int data_stale = -230;
constexpr int hardware = -240;
constexpr int queue_overflow = -350;
constexpr int input_overrun = -363;
constexpr int query_interrupted = -410;
constexpr int query_unterminated = -420;
}  // namespace error

// "Syntax error", "Undefined header", ...; "Error" for a number not in the table.
const char* error_text(int number);

// ---- Commands -------------------------------------------------------------------

// Every command adcserve knows, one per header of the table in scpi.cpp.
enum class Op {
    idn, rst, cls, opc, wai, esr, ese, stb, sre, tst,
    error_next, error_count, version,
    measure, configure, read, initiate, abort, fetch, points, remove,
    average_count, trigger_source, trigger_timer, sample_count,
    format, border, scale_state, scale_unit, elements, sample_duration, summary,
};

struct Parameter {
    enum class Kind { number, word, text, channels };
    Kind kind = Kind::number;
    double number = 0;           // Kind::number: finite, and never -0
    std::string word;            // Kind::word: as written (IMM, INFinity, ON, REAL); Kind::text: the string's content
    std::vector<int> channels;   // Kind::channels: in the order written, each of 0 and 1 at most once
};

struct Command {
    Op op = Op::idn;
    bool query = false;
    std::vector<Parameter> parameters;
    // Where the header or a parameter was refused: the error to queue, with
    // a word on why after the standard text. The line ends there.
    int error = error::none;
    std::string why;
    std::string header;          // as written, for messages
};

// The channels a card has: a channel list names only these.
constexpr int channels_on_card = 2;

// Splits one program message (a line, without its terminator) into its
// commands, each resolved against the table with the path the one before
// it left (a leading ':' goes back to the root; common commands leave the
// path as it is). A command with an error ends the list: what follows it on
// the line is not read.
std::vector<Command> parse_line(std::string_view line);

// Whether `word` (character data) is `mnemonic` in its short or long form:
// the short form is the long form's leading capitals (INFinity: INF).
bool is_word(std::string_view word, std::string_view mnemonic);

}  // namespace morvante::adcserve::scpi
