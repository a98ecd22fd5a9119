// The language's grammar (scpi.h): a lexer that reads a line once, from left
// to right, and never more than it holds; headers resolved against the
// command table with SCPI's path rules; and each form's parameters checked
// against the slots of its entry.
#include "scpi.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace morvante::adcserve::scpi {

const char* error_text(int number) {
    switch (number) {
#define MORVANTE_SCPI_ERROR_TEXT(name, number, text) \
    case error::name: return text;
        MORVANTE_SCPI_ERRORS(MORVANTE_SCPI_ERROR_TEXT)
#undef MORVANTE_SCPI_ERROR_TEXT
    }
    return "Error";
}

std::string quoted(std::string_view text) {
    // A control byte or one past ASCII, as C writes it (\r, \x01), so that
    // the reader sees the CR a terminal program added; '"' too, which the
    // error's string would end. At most four characters for each byte shown.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : text.substr(0, quoted_bytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\' && c != '"')
            out += c;
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else
            out.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 15]);
    }
    if (text.size() > quoted_bytes)
        out += "...";
    return out;
}

std::string number_words(double value) {
    char text[40];
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value + 0.0);  // a count, as a count is written (and never -0)
        return text;
    }
    for (int digits = 9; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

namespace {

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

// ---- Headers ---------------------------------------------------------------------

struct Node {
    std::string_view mnemonic;  // long form, short form in its capitals
    bool optional;
};

std::vector<Node> nodes_of(std::string_view pattern) {
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == ':') {
            ++i;
        } else if (pattern[i] == '[') {
            const std::size_t end = pattern.find(']', i);
            std::string_view inside = pattern.substr(i + 1, end - i - 1);
            while (!inside.empty() && inside.front() == ':')
                inside.remove_prefix(1);
            while (!inside.empty() && inside.back() == ':')
                inside.remove_suffix(1);
            nodes.push_back({inside, true});
            i = end + 1;
        } else {
            std::size_t end = i;
            while (end < pattern.size() && pattern[end] != ':' && pattern[end] != '[')
                ++end;
            nodes.push_back({pattern.substr(i, end - i), false});
            i = end;
        }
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

const Command* command_of(const std::vector<std::string_view>& input, std::span<const Command> table) {
    for (const Command& c : table)
        if (c.pattern[0] != '*' && matches(nodes_of(c.pattern), 0, input, 0))
            return &c;
    return nullptr;
}

// "TRIGger:SOURce" of "TRIGger:SOURce", "FORMat" of "FORMat[:DATA]".
std::string name_of(std::string_view pattern) {
    std::string name;
    for (const Node& n : nodes_of(pattern))
        if (!n.optional) {
            if (!name.empty())
                name += ':';
            name += n.mnemonic;
        }
    return pattern[0] == '*' ? std::string(pattern) : name;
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

// A parameter as written, before its slot types it.
struct Raw {
    enum class Kind { number, word, text, channels };
    Kind kind = Kind::number;
    double number = 0;          // number: finite, and never -0
    std::string word;           // word: as written (IMM, INFinity, ON); text: the string's content
    std::vector<int> channels;  // channels: in the order written, each at most once
};

// A failure to read or check: the error and why.
struct Fault {
    int error = error::none;
    std::string why;
    explicit operator bool() const { return error != error::none; }
};

Fault fault(int number, std::string why) { return Fault{number, std::move(why)}; }

// One entry of a channel list, "0" or "0:1", added to `p` in its order. A
// channel beyond the card is named as the client wrote it (quoted, so
// bounded): (@12345678901) is channel 12345678901, not a number cut short.
Fault channel_range(Reader& r, Raw& p, bool (&seen)[channels_on_card]) {
    long bounds[2] = {0, 0};
    std::string_view first;  // the range's first channel as written
    for (int b = 0; b < 2; ++b) {
        if (b == 1) {
            if (r.peek() != ':') {
                bounds[1] = bounds[0];
                break;
            }
            r.take();
            r.skip_blanks();
        }
        if (!digit(r.peek()))
            return fault(error::syntax, "a channel list holds channel numbers, as (@0,1) or (@0:1)");
        const std::size_t from = r.at();
        long value = 0;
        while (digit(r.peek())) {
            const int d = r.take() - '0';
            value = value > 1000000 ? value : value * 10 + d;  // past a million it is no channel anyway
        }
        bounds[b] = value;
        if (b == 0)
            first = r.since(from);
        r.skip_blanks();
    }
    const long step = bounds[0] <= bounds[1] ? 1 : -1;
    for (long c = bounds[0];; c += step) {
        // The first channel past the card in the range's order: its first
        // as written, or one after it (channel 2 of (@0:5)).
        const std::string name = c == bounds[0] ? quoted(first) : std::to_string(c);
        if (c >= channels_on_card)
            return fault(error::illegal_value, "channel " + name + ": the card has channels 0 and 1");
        if (seen[c])
            return fault(error::illegal_value, "channel " + name + " is named twice");
        seen[c] = true;
        p.channels.push_back(static_cast<int>(c));
        if (c == bounds[1])
            return {};
    }
}

// (@0), (@0,1), (@0:1), (@1,0): channels in the order named.
Fault channel_list(Reader& r, Raw& p) {
    p.kind = Raw::Kind::channels;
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
        if (Fault f = channel_range(r, p, seen))
            return f;
        const char c = r.take();
        if (c == ')')
            return {};
        if (c != ',')
            return fault(error::syntax, "a channel list's entries are separated by commas and end with ')'");
    }
}

Fault number(Reader& r, Raw& p) {
    p.kind = Raw::Kind::number;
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

Fault text(Reader& r, Raw& p) {
    p.kind = Raw::Kind::text;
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

Fault parameter(Reader& r, Raw& p) {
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
        p.kind = Raw::Kind::word;
        const std::size_t from = r.at();
        while (letter(r.peek()) || digit(r.peek()) || r.peek() == '_')
            r.take();
        p.word = std::string(r.since(from));
        return {};
    }
    return fault(error::syntax, "a parameter cannot begin with " + quoted(std::string_view(&c, 1)));
}

// The parameters after a header, to the end of the command.
Fault parameters(Reader& r, std::vector<Raw>& out, const std::string& header) {
    r.skip_blanks();
    while (!r.done()) {
        if (out.size() == most_parameters)
            return fault(error::parameter_not_allowed, "more parameters than " + header + " takes");
        Raw p;
        if (Fault f = parameter(r, p))
            return f;
        out.push_back(std::move(p));
        r.skip_blanks();
        if (r.done())
            break;
        if (r.take() != ',')
            return fault(error::invalid_separator, "parameters are separated by commas");
        r.skip_blanks();
        if (r.done())
            return fault(error::missing_parameter, "a comma with no parameter after it");
    }
    return {};
}

// ---- Checking a form's parameters against its slots -----------------------------------

// MINimum, MAXimum, DEFault (and INFinity where the slot takes it) of a number slot.
bool number_word(const Slot& slot, const std::string& word, Value& v) {
    if (is_word(word, "MINimum"))
        v.number = slot.low;
    else if (is_word(word, "MAXimum"))
        v.number = slot.high;
    else if (is_word(word, "DEFault")) {
        v.number = slot.def;
        v.infinite = slot.infinity && slot.def < 0;  // a default of INFinity
    } else if (slot.infinity && is_word(word, "INFinity"))
        v.infinite = true;
    else
        return false;
    return true;
}

Fault number_value(const Slot& slot, const Raw& p, const Call& call, Value& v) {
    const bool whole = slot.kind == Slot::Kind::whole;
    const std::string unit = whole ? "" : " s";
    if (p.kind == Raw::Kind::word) {
        if (!number_word(slot, p.word, v))
            return fault(error::illegal_value, quoted(p.word) + " is not a value of " + call.header);
        return {};
    }
    if (p.kind != Raw::Kind::number)
        return fault(error::data_type, call.header + (whole ? " takes a number" : " takes a number of seconds"));
    const bool infinity = p.number == infinity_number;
    if (infinity && slot.infinity) {
        v.infinite = true;
        return {};
    }
    if (p.number < slot.low || p.number > slot.high) {
        std::string why = number_words(p.number) + unit + (infinity ? " (INFinity)" : "") + " is outside " +
                          number_words(slot.low) + ".." + number_words(slot.high) + unit;
        return fault(error::data_out_of_range, *slot.beyond ? why + ": " + slot.beyond : why);
    }
    if (whole && p.number != std::floor(p.number))
        return fault(error::illegal_value, number_words(p.number) + " is not a whole number");
    v.number = p.number;
    return {};
}

// "IMMediate or TIMer", "ASCii, REAL,32 or REAL,64": a choice's words in a sentence.
std::string choice_words(std::string_view words) {
    std::string text(words);
    const std::size_t last = text.rfind('|');
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '|')
            text.replace(i, 1, i == last ? " or " : ", ");
    return text;
}

Fault choice_value(const Slot& slot, const Raw& p, const Call& call, Value& v) {
    const std::string takes = call.name + " takes " + choice_words(slot.words);
    if (p.kind != Raw::Kind::word)
        return fault(error::data_type, takes);
    int index = 0;
    for (std::string_view rest = slot.words;; ++index) {
        const std::size_t bar = rest.find('|');
        if (is_word(p.word, rest.substr(0, bar))) {
            v.choice = index;
            return {};
        }
        if (bar == std::string_view::npos)
            return fault(error::illegal_value, quoted(p.word) + ": " + call.name + " is " + choice_words(slot.words));
        rest.remove_prefix(bar + 1);
    }
}

Fault on_off_value(const Raw& p, const Call& call, Value& v) {
    if (p.kind == Raw::Kind::word && (is_word(p.word, "ON") || is_word(p.word, "OFF")))
        v.choice = is_word(p.word, "ON") ? 1 : 0;
    else if (p.kind == Raw::Kind::number && (p.number == 0 || p.number == 1))
        v.choice = p.number == 1 ? 1 : 0;
    else
        return fault(p.kind == Raw::Kind::word || p.kind == Raw::Kind::number ? error::illegal_value : error::data_type,
                     call.name + " takes ON, OFF, 1 or 0");
    return {};
}

Fault value_of(const Slot& slot, const Raw& p, const Call& call, Value& v) {
    v.given = true;
    switch (slot.kind) {
    case Slot::Kind::whole:
    case Slot::Kind::seconds: return number_value(slot, p, call, v);
    case Slot::Kind::choice: return choice_value(slot, p, call, v);
    case Slot::Kind::on_off: return on_off_value(p, call, v);
    case Slot::Kind::channels:
        if (p.kind != Raw::Kind::channels)
            return fault(error::data_type, call.header + " takes a channel list, as (@0,1)");
        v.channels = p.channels;
        return {};
    case Slot::Kind::none: break;
    }
    return {};
}

// What a form that takes `slots` says when it is given too few or too many.
std::string count_words(const Slot (&slots)[2], const Call& call, bool too_many) {
    if (too_many && slots[1].kind != Slot::Kind::none)
        return "more parameters than " + call.header + " takes";
    switch (slots[0].kind) {
    case Slot::Kind::none: return call.header + " takes no parameter";
    case Slot::Kind::whole: return call.header + " takes one number";
    case Slot::Kind::seconds: return call.header + " takes one number of seconds";
    case Slot::Kind::channels: return "more parameters than " + call.header + " takes";
    case Slot::Kind::choice:
    case Slot::Kind::on_off: break;
    }
    return slots[0].kind == Slot::Kind::on_off ? call.name + " takes ON, OFF, 1 or 0"
                                               : call.name + " takes " + choice_words(slots[0].words);
}

Fault check(const Slot (&slots)[2], const std::vector<Raw>& raw, Call& call) {
    std::size_t most = 0, least = 0;
    for (const Slot& s : slots)
        if (s.kind != Slot::Kind::none)
            ++most, least += s.optional ? 0 : 1;
    if (raw.size() > most)
        return fault(error::parameter_not_allowed, count_words(slots, call, true));
    if (raw.size() < least)
        return fault(error::missing_parameter, count_words(slots, call, false));
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (Fault f = value_of(slots[i], raw[i], call, call.values[i]))
            return f;
    return {};
}

// ---- One command of a line ------------------------------------------------------------

// Reads the header of `r`'s command into `nodes` (or the common command's
// name); whether it is rooted in `rooted`. A fault where it is no header.
Fault header(Reader& r, std::vector<std::string_view>& nodes, bool& common, bool& rooted) {
    common = r.peek() == '*';
    rooted = false;
    if (common) {
        r.take();
        while (letter(r.peek()))
            r.take();
        return {};
    }
    if (r.peek() == ':') {
        rooted = true;
        r.take();
    }
    for (;;) {
        const std::size_t node = r.at();
        if (!letter(r.peek()))
            return fault(error::syntax, r.done() ? "a header ends with ':'" : "a header is made of letters, digits and ':'");
        while (letter(r.peek()) || digit(r.peek()) || r.peek() == '_')
            r.take();
        nodes.push_back(r.since(node));
        if (r.peek() != ':')
            return {};
        r.take();
    }
}

// The entry `nodes` names: relative to the path the command before left; where
// that names nothing, from the root, as most instruments forgive. The path is
// then the header's own, less its last node.
const Command* resolve(const std::vector<std::string_view>& nodes, bool rooted, std::vector<std::string_view>& path,
                       std::span<const Command> table) {
    const Command* found = nullptr;
    std::vector<std::string_view> full = nodes;
    if (!rooted && !path.empty()) {
        full = path;
        full.insert(full.end(), nodes.begin(), nodes.end());
        found = command_of(full, table);
    }
    if (!found) {
        full = nodes;
        found = command_of(full, table);
    }
    path.assign(full.begin(), full.end() - 1);
    return found;
}

const Command* common_command(std::string_view name, std::span<const Command> table) {
    for (const Command& c : table)
        if (c.pattern[0] == '*' && same_letters(name, c.pattern))
            return &c;
    return nullptr;
}

// Reads one command of the line into `out`; `path` is the path the command
// before it left, updated.
void command(std::string_view text, std::vector<std::string_view>& path, std::span<const Command> table, Parsed& out) {
    Reader r(text);
    r.skip_blanks();
    const std::size_t from = r.at();
    std::vector<std::string_view> nodes;
    bool common = false, rooted = false;
    if (Fault f = header(r, nodes, common, rooted)) {
        out.call.header = quoted(r.since(from));
        out.error = f.error, out.why = f.why;
        return;
    }
    const std::string_view name = r.since(from);
    out.call.query = r.peek() == '?';
    if (out.call.query)
        r.take();
    out.call.header = quoted(r.since(from));
    if (!r.done() && !blank(r.peek())) {
        out.error = error::syntax;
        out.why = "unexpected " + quoted(text.substr(r.at(), 1)) + " after the header " + out.call.header;
        return;
    }
    const Command* found = common ? common_command(name, table) : resolve(nodes, rooted, path, table);
    if (!found || !(out.call.query ? found->query : found->set)) {
        out.error = error::undefined_header;
        out.why = out.call.header;
        return;
    }
    out.command = found;
    out.call.name = name_of(found->pattern);
    std::vector<Raw> raw;
    Fault f = parameters(r, raw, out.call.header);
    if (!f)
        f = check(out.call.query ? found->query_takes : found->set_takes, raw, out.call);
    out.error = f.error;
    out.why = f.why;
}

}  // namespace

bool is_word(std::string_view word, std::string_view mnemonic) {
    std::size_t capitals = 0;
    while (capitals < mnemonic.size() && !(mnemonic[capitals] >= 'a' && mnemonic[capitals] <= 'z'))
        ++capitals;
    return same_letters(word, mnemonic) || same_letters(word, mnemonic.substr(0, capitals));
}

std::vector<Parsed> parse_line(std::string_view line, std::span<const Command> table) {
    std::vector<Parsed> commands;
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
        if (one.find_first_not_of(" \t") == std::string_view::npos) {
            // An empty line, or what follows a last ';': nothing. Between
            // two ';' it is a command left out.
            if (i == line.size())
                continue;
            Parsed empty;
            empty.error = error::syntax;
            empty.why = "an empty command between two ';'";
            commands.push_back(std::move(empty));
            return commands;
        }
        commands.emplace_back();
        command(one, path, table, commands.back());
        if (commands.back().error != error::none)
            return commands;
    }
    return commands;
}

}  // namespace morvante::adcserve::scpi
