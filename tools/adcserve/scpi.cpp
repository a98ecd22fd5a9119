// The language's grammar (scpi.h): one table of headers, and a lexer that
// reads a line once, from left to right, and never more than it holds.
#include "scpi.h"

#include <cctype>
#include <cstdlib>
#include <cmath>

namespace morvante::adcserve::scpi {

const char* error_text(int number) {
    switch (number) {
    case error::none: return "No error";
    case error::syntax: return "Syntax error";
    case error::invalid_separator: return "Invalid separator";
    case error::data_type: return "Data type error";
    case error::parameter_not_allowed: return "Parameter not allowed";
    case error::missing_parameter: return "Missing parameter";
    case error::undefined_header: return "Undefined header";
    case error::header_suffix: return "Header suffix out of range";
    case error::init_ignored: return "Init ignored";
    case error::settings_conflict: return "Settings conflict";
    case error::data_out_of_range: return "Data out of range";
    case error::illegal_value: return "Illegal parameter value";
    case error::out_of_memory: return "Out of memory";
    case error::data_stale: return "Data corrupt or stale";
    case error::hardware: return "Hardware error";
    case error::queue_overflow: return "Queue overflow";
    case error::input_overrun: return "Input buffer overrun";
    case error::query_interrupted: return "Query INTERRUPTED";
    case error::query_unterminated: return "Query UNTERMINATED";
    }
    return "Error";
}

namespace {

// ---- The headers ------------------------------------------------------------------
// Long forms with the short form in capitals; [optional] nodes. `set`: the
// command form exists; `query`: the form with '?'.
struct Header {
    const char* pattern;
    Op op;
    bool set;
    bool query;
};

constexpr Header headers[] = {
    {"*IDN", Op::idn, false, true},
    {"*RST", Op::rst, true, false},
    {"*CLS", Op::cls, true, false},
    {"*OPC", Op::opc, true, true},
    {"*WAI", Op::wai, true, false},
    {"*ESR", Op::esr, false, true},
    {"*ESE", Op::ese, true, true},
    {"*STB", Op::stb, false, true},
    {"*SRE", Op::sre, true, true},
    {"*TST", Op::tst, false, true},
    {"SYSTem:ERRor[:NEXT]", Op::error_next, false, true},
    {"SYSTem:ERRor:COUNt", Op::error_count, false, true},
    {"SYSTem:VERSion", Op::version, false, true},
    {"MEASure:VOLTage[:DC]", Op::measure, false, true},
    {"CONFigure:VOLTage[:DC]", Op::configure, true, false},
    {"READ", Op::read, false, true},
    {"INITiate[:IMMediate]", Op::initiate, true, false},
    {"ABORt", Op::abort, true, false},
    {"FETCh", Op::fetch, false, true},
    {"DATA:POINts", Op::points, false, true},
    {"DATA:REMove", Op::remove, false, true},
    {"[SENSe:]VOLTage[:DC]:AVERage:COUNt", Op::average_count, true, true},
    {"TRIGger:SOURce", Op::trigger_source, true, true},
    {"TRIGger:TIMer", Op::trigger_timer, true, true},
    {"SAMPle:COUNt", Op::sample_count, true, true},
    {"FORMat[:DATA]", Op::format, true, true},
    {"FORMat:BORDer", Op::border, true, true},
    {"CALCulate:SCALe[:STATe]", Op::scale_state, true, true},
    {"CALCulate:SCALe:UNIT", Op::scale_unit, false, true},
    {"FORMat:ELEMents", Op::elements, true, true},
    {"SAMPle:DURation", Op::sample_duration, true, true},
    {"DATA:SUMMary", Op::summary, false, true},
};

// At most this many parameters are read: no command takes more than two,
// and a line of a million commas must not become a million of them.
constexpr std::size_t most_parameters = 16;

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Node {
    std::string_view mnemonic;  // long form, short form in its capitals
    bool optional;
};

std::vector<Node> nodes_of(std::string_view pattern) {
    std::vector<Node> nodes;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] == ':') {
            ++i;
            continue;
        }
        if (pattern[i] == '[') {
            const std::size_t end = pattern.find(']', i);
            std::string_view inside = pattern.substr(i + 1, end - i - 1);
            while (!inside.empty() && inside.front() == ':')
                inside.remove_prefix(1);
            while (!inside.empty() && inside.back() == ':')
                inside.remove_suffix(1);
            nodes.push_back({inside, true});
            i = end + 1;
            continue;
        }
        std::size_t end = i;
        while (end < pattern.size() && pattern[end] != ':' && pattern[end] != '[')
            ++end;
        nodes.push_back({pattern.substr(i, end - i), false});
        i = end;
    }
    return nodes;
}

bool matches(const std::vector<Node>& pattern, std::size_t p, const std::vector<std::string_view>& input,
             std::size_t i) {
    if (p == pattern.size())
        return i == input.size();
    if (pattern[p].optional && matches(pattern, p + 1, input, i))
        return true;
    return i < input.size() && is_word(input[i], pattern[p].mnemonic) && matches(pattern, p + 1, input, i + 1);
}

const Header* header_of(const std::vector<std::string_view>& input) {
    for (const Header& h : headers)
        if (h.pattern[0] != '*' && matches(nodes_of(h.pattern), 0, input, 0))
            return &h;
    return nullptr;
}

// ---- Lexing --------------------------------------------------------------------------

bool blank(char c) { return c == ' ' || c == '\t'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool done() const { return at_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[at_]; }
    char take() { return done() ? '\0' : text_[at_++]; }
    void skip_blanks() {
        while (!done() && blank(text_[at_]))
            ++at_;
    }
    std::size_t at() const { return at_; }
    std::string_view since(std::size_t from) const { return text_.substr(from, at_ - from); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A failure to read: the error and why.
struct Fault {
    int error = error::none;
    std::string why;
    explicit operator bool() const { return error != error::none; }
};

Fault fault(int number, std::string why) { return Fault{number, std::move(why)}; }

// What a message quotes of the input: printable ASCII, at most 40 characters.
std::string quoted(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 40))
        out += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
    if (text.size() > 40)
        out += "...";
    return out;
}

// (@0), (@0,1), (@0:1), (@1,0): channels in the order named.
Fault channel_list(Reader& r, Parameter& p) {
    p.kind = Parameter::Kind::channels;
    r.take();  // '('
    if (r.take() != '@')
        return fault(error::syntax, "a channel list begins (@");
    bool seen[channels_on_card] = {};
    for (;;) {
        r.skip_blanks();
        if (r.peek() == ')' && p.channels.empty()) {
            r.take();
            return fault(error::illegal_value, "the channel list is empty");
        }
        long first = 0, last = 0;
        for (long* bound : {&first, &last}) {
            if (bound == &last) {
                if (r.peek() != ':') {
                    last = first;
                    break;
                }
                r.take();
                r.skip_blanks();
            }
            if (!digit(r.peek()))
                return fault(error::syntax, "a channel list holds channel numbers, as (@0,1) or (@0:1)");
            long value = 0;
            while (digit(r.peek())) {
                const int d = r.take() - '0';
                value = value > 1000000 ? value : value * 10 + d;  // past a million it is no channel anyway
            }
            *bound = value;
            r.skip_blanks();
        }
        const long step = first <= last ? 1 : -1;
        for (long c = first;; c += step) {
            if (c >= channels_on_card)
                return fault(error::illegal_value, "channel " + std::to_string(c) + ": the card has channels 0 and 1");
            if (seen[c])
                return fault(error::illegal_value, "channel " + std::to_string(c) + " is named twice");
            seen[c] = true;
            p.channels.push_back(static_cast<int>(c));
            if (c == last)
                break;
        }
        const char c = r.take();
        if (c == ')')
            return {};
        if (c != ',')
            return fault(error::syntax, "a channel list's entries are separated by commas and end with ')'");
    }
}

Fault number(Reader& r, Parameter& p) {
    p.kind = Parameter::Kind::number;
    const std::size_t from = r.at();
    if (r.peek() == '+' || r.peek() == '-')
        r.take();
    bool digits = false;
    while (digit(r.peek()))
        r.take(), digits = true;
    if (r.peek() == '.') {
        r.take();
        while (digit(r.peek()))
            r.take(), digits = true;
    }
    if (!digits)
        return fault(error::syntax, "not a number: " + quoted(r.since(from)));
    if (r.peek() == 'e' || r.peek() == 'E') {
        r.take();
        if (r.peek() == '+' || r.peek() == '-')
            r.take();
        if (!digit(r.peek()))
            return fault(error::syntax, "an exponent without digits: " + quoted(r.since(from)));
        while (digit(r.peek()))
            r.take();
    }
    if (letter(r.peek()))
        return fault(error::data_type, "a number with a suffix, " + quoted(r.since(from)) + "...: numbers here have none");
    // The C locale's strtod: adcserve never sets another, so '.' is the point.
    const std::string text(r.since(from));
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value))
        return fault(error::data_out_of_range, quoted(text) + " is beyond any number this instrument takes");
    p.number = value + 0.0;  // -0 is 0
    return {};
}

Fault text(Reader& r, Parameter& p) {
    p.kind = Parameter::Kind::text;
    const char quote = r.take();
    for (;;) {
        if (r.done())
            return fault(error::syntax, "a string without its closing quote");
        const char c = r.take();
        if (c == quote) {
            if (r.peek() != quote)
                return {};
            r.take();
        }
        p.word += c;
    }
}

Fault parameter(Reader& r, Parameter& p) {
    const char c = r.peek();
    if (c == '(')
        return channel_list(r, p);
    if (c == '"' || c == '\'')
        return text(r, p);
    if (c == '#')
        return fault(error::data_type, "block data: no command here takes any");
    if (digit(c) || c == '+' || c == '-' || c == '.')
        return number(r, p);
    if (letter(c)) {
        p.kind = Parameter::Kind::word;
        const std::size_t from = r.at();
        while (letter(r.peek()) || digit(r.peek()) || r.peek() == '_')
            r.take();
        p.word = std::string(r.since(from));
        return {};
    }
    return fault(error::syntax, "a parameter cannot begin with " + quoted(std::string_view(&c, 1)));
}

// Reads one command of the line into `out`. `path` is the path the command
// before it left; updated.
void command(std::string_view text, std::vector<std::string_view>& path, Command& out) {
    Reader r(text);
    r.skip_blanks();
    const std::size_t from = r.at();
    std::vector<std::string_view> nodes;
    const bool common = r.peek() == '*';
    bool rooted = false;
    if (common) {
        r.take();
        while (letter(r.peek()))
            r.take();
    } else {
        if (r.peek() == ':') {
            rooted = true;
            r.take();
        }
        for (;;) {
            const std::size_t node = r.at();
            if (!letter(r.peek())) {
                out.header = quoted(r.since(from));
                out.error = error::syntax;
                out.why = r.done() ? "a header ends with ':'" : "a header is made of letters, digits and ':'";
                return;
            }
            while (letter(r.peek()) || digit(r.peek()) || r.peek() == '_')
                r.take();
            nodes.push_back(r.since(node));
            if (r.peek() != ':')
                break;
            r.take();
        }
    }
    std::string_view header = r.since(from);
    out.query = r.peek() == '?';
    if (out.query)
        r.take();
    out.header = quoted(r.since(from));
    if (!r.done() && !blank(r.peek())) {
        out.error = error::syntax;
        out.why = "unexpected " + quoted(text.substr(r.at(), 1)) + " after the header " + out.header;
        return;
    }

    const Header* found = nullptr;
    if (common) {
        for (const Header& h : headers)
            if (h.pattern[0] == '*' && same_letters(header, h.pattern))
                found = &h;
    } else {
        // Relative to the path the command before left; where that names
        // nothing, from the root, as most instruments forgive. The path is
        // then the header's own, less its last node.
        std::vector<std::string_view> full = nodes;
        if (!rooted && !path.empty()) {
            full = path;
            full.insert(full.end(), nodes.begin(), nodes.end());
            found = header_of(full);
        }
        if (!found) {
            full = nodes;
            found = header_of(full);
        }
        path.assign(full.begin(), full.end() - 1);
    }
    if (!found || (out.query ? !found->query : !found->set)) {
        out.error = error::undefined_header;
        out.why = out.header;
        return;
    }
    out.op = found->op;

    r.skip_blanks();
    while (!r.done()) {
        if (out.parameters.size() == most_parameters) {
            out.error = error::parameter_not_allowed;
            out.why = "more parameters than " + out.header + " takes";
            return;
        }
        Parameter p;
        if (Fault f = parameter(r, p)) {
            out.error = f.error;
            out.why = f.why;
            return;
        }
        out.parameters.push_back(std::move(p));
        r.skip_blanks();
        if (r.done())
            break;
        if (r.take() != ',') {
            out.error = error::invalid_separator;
            out.why = "parameters are separated by commas";
            return;
        }
        r.skip_blanks();
        if (r.done()) {
            out.error = error::missing_parameter;
            out.why = "a comma with no parameter after it";
            return;
        }
    }
}

}  // namespace

bool is_word(std::string_view word, std::string_view mnemonic) {
    std::size_t capitals = 0;
    while (capitals < mnemonic.size() && !(mnemonic[capitals] >= 'a' && mnemonic[capitals] <= 'z'))
        ++capitals;
    return same_letters(word, mnemonic) || same_letters(word, mnemonic.substr(0, capitals));
}

std::vector<Command> parse_line(std::string_view line) {
    std::vector<Command> commands;
    std::vector<std::string_view> path;
    std::size_t start = 0;
    char quote = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ';';
        if (quote) {
            quote = c == quote ? 0 : quote;
            if (i < line.size())
                continue;
        } else if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (c != ';' && i < line.size())
            continue;
        const std::string_view one = line.substr(start, i - start);
        start = i + 1;
        std::size_t first = 0;
        while (first < one.size() && blank(one[first]))
            ++first;
        if (first == one.size()) {
            // An empty line, or what follows a last ';': nothing. Between
            // two ';' it is a command left out.
            if (i < line.size()) {
                Command empty;
                empty.error = error::syntax;
                empty.why = "an empty command between two ';'";
                commands.push_back(std::move(empty));
                return commands;
            }
            continue;
        }
        Command c1;
        command(one, path, c1);
        const bool failed = c1.error != error::none;
        commands.push_back(std::move(c1));
        if (failed)
            return commands;
    }
    return commands;
}

}  // namespace morvante::adcserve::scpi
