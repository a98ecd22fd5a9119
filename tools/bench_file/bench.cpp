/*
 * Reads a bench file, the TOML text that names the card's two channels and gives each an optional
 * unit and scale, and turns it into a Bench or a one-line error "PATH:LINE: what". read_bench
 * checks what the path is and how large the file is, then reads it whole. parse_bench runs
 * byte-level checks (ASCII outside strings, UTF-8, nesting depth) before handing the text to
 * toml++, and bench_of walks the parsed tables through channel_of and scale_of. Every problem
 * found on that walk is thrown as a Wrong carrying the node's line and caught in parse_bench, as
 * are toml++'s own parse errors, whose text parse_error_text rewords. source_text is a per-thread
 * pointer to the text being parsed, set only while bench_of runs, so that as_written can quote a
 * string as the file wrote it.
 */
#include "bench_file/bench.h"

#include "common/facts.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <tuple>

#include "bench_file/toml_text.h"

namespace bench {

namespace {

// An error at a node: "PATH:LINE: what".
struct Wrong {
    // The message and the source line of the node it concerns; parse_bench puts the path in front.
    std::string what;
    long line = 0;
};

[[noreturn]] void wrong_at(const toml::node& node, const std::string& what) {
    throw Wrong{what, static_cast<long>(node.source().begin.line)};
}

// `word` cut after facts.txt's longest_quoted_bench_word characters (not
// inside one: a character beyond ASCII is several bytes), "..." marking the
// cut: a file may hold a name of 900 kB, and its message stays one line.
std::string cut(const std::string& word) {
    // Counts characters as the bytes that are not UTF-8 continuation bytes (10xxxxxx). On reaching
    // the first byte of the character one past the limit it cuts just before that byte, so a
    // multi-byte character is kept whole or dropped whole.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < word.size(); ++i)
        if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80 &&
            ++characters > morvante::facts::longest_quoted_bench_word)
            return word.substr(0, i) + "...";
    return word;
}

std::string quoted(const std::string& text) { return "'" + cut(text) + "'"; }

// The text being read, for quoting its strings as they are written.
thread_local const std::string* source_text = nullptr;

// A string as the file writes it, quotes and all.
std::string as_written(const toml::node& node, const std::string& value) {
    // Only a value holding a backtick is shown from the source text, as the bytes between the
    // node's begin and end that offset_in places. Any other value, no text being parsed, or
    // positions out of order or past the text's end give the plain quoted value.
    if (!source_text || value.find('`') == std::string::npos)
        return quoted(value);
    const std::size_t from = offset_in(*source_text, node.source().begin);
    const std::size_t to = offset_in(*source_text, node.source().end);
    return from < to && to <= source_text->size() ? cut(source_text->substr(from, to - from)) : quoted(value);
}

double finite(const toml::node& node, const std::string& what) {
    const std::optional<double> x = node.value<double>();
    // The node must be a TOML integer or float as well as yield a double, so an integer such as 3
    // is taken as 3.0. TOML's inf and nan literals pass this and are refused below.
    if (!x || !(node.is_integer() || node.is_floating_point()))
        wrong_at(node, what + " must be a number");
    if (!std::isfinite(*x))
        wrong_at(node, what + " must be a finite number");
    return *x;
}

const toml::table& table_of(const toml::node& node, const std::string& what) {
    if (!node.is_table())
        wrong_at(node, what + " must be a table");
    return *node.as_table();
}

const toml::array& array_of(const toml::node& node, const std::string& what) {
    if (!node.is_array())
        wrong_at(node, what + " must be an array");
    return *node.as_array();
}

// Refuses every key of `table` that is not among `known`: a misspelt key
// would otherwise be a setting silently not made.
void only(const toml::table& table, std::initializer_list<const char*> known, const std::string& where) {
    // Each key is compared with every known name, and the message lists all the names the table
    // takes, e.g. "unknown key 'gian' in a linear scale (it takes gain, offset)".
    for (auto&& [key, node] : table) {
        bool found = false;
        for (const char* k : known)
            found = found || key.str() == k;
        if (!found) {
            std::string list;
            for (const char* k : known)
                list += (list.empty() ? "" : ", ") + std::string(k);
            wrong_at(node, "unknown key " + quoted(std::string(key.str())) + " in " + where + " (it takes " + list + ")");
        }
    }
}

std::pair<double, double> pair_of(const toml::node& node, const std::string& what) {
    const toml::array& a = array_of(node, what);
    if (a.size() != 2)
        wrong_at(node, what + " must hold two numbers");
    return {finite(*a.get(0), what), finite(*a.get(1), what)};
}

Scale linear_scale(const toml::node& node) {
    const toml::table& t = table_of(node, "a linear scale");
    only(t, {"gain", "offset"}, "a linear scale");
    Scale s;
    s.kind = Scale::Kind::linear;
    const toml::node* gain = t.get("gain");
    if (!gain)
        wrong_at(node, "a linear scale needs its gain");
    s.gain = finite(*gain, "gain");
    if (s.gain == 0.0)
        wrong_at(*gain, "gain must not be 0 (every reading would have the same value)");
    if (const toml::node* offset = t.get("offset"))
        s.offset = finite(*offset, "offset");
    return s;
}

Scale map_scale(const toml::node& node) {
    const toml::table& t = table_of(node, "a map scale");
    only(t, {"volts", "values"}, "a map scale");
    const toml::node* volts = t.get("volts");
    const toml::node* values = t.get("values");
    if (!volts || !values)
        wrong_at(node, "a map scale needs volts = [FROM, TO] and values = [FROM, TO]");
    Scale s;
    s.kind = Scale::Kind::map;
    std::tie(s.volts_from, s.volts_to) = pair_of(*volts, "volts");
    std::tie(s.value_from, s.value_to) = pair_of(*values, "values");
    // Only the two volts must differ; the two values may be equal.
    if (s.volts_from == s.volts_to)
        wrong_at(*volts, "volts must be two different numbers");
    return s;
}

Scale polynomial_scale(const toml::node& node) {
    const toml::table& t = table_of(node, "a polynomial scale");
    only(t, {"coefficients", "at_volts"}, "a polynomial scale");
    const toml::node* c = t.get("coefficients");
    if (!c)
        wrong_at(node, "a polynomial scale needs its coefficients, c0 first");
    const toml::array& a = array_of(*c, "coefficients");
    // One to four coefficients, c0 first, so the degree is the count minus one: [1, 0.5] is degree
    // 1. at_volts is optional.
    if (a.empty() || a.size() > 4)
        wrong_at(*c, "coefficients must be 1 to 4 numbers (degree 0 to 3), c0 first");
    Scale s;
    s.kind = Scale::Kind::polynomial;
    for (const toml::node& x : a)
        s.coefficients.push_back(finite(x, "a coefficient"));
    if (const toml::node* at = t.get("at_volts"))
        s.at_volts = finite(*at, "at_volts");
    return s;
}

constexpr std::size_t most_table_points = 10000;

Scale table_scale(const toml::node& node, const toml::node* outside) {
    const toml::array& a = array_of(node, "a table scale");
    // The count is checked before any point is read, so a huge array is refused without walking
    // it.
    if (a.size() < 2 || a.size() > most_table_points)
        wrong_at(node, "a table scale needs 2 to 10000 points [VOLTS, VALUE]");
    Scale s;
    s.kind = Scale::Kind::table;
    for (const toml::node& point : a) {
        s.points.push_back(pair_of(point, "a table point [VOLTS, VALUE]"));
        // Checked as each point is added, so the message names the first point out of order: in
        // [[0, 1], [1, 2], [1, 3]] the third point is refused, its volts not above 1.
        if (s.points.size() > 1 && !(s.points.back().first > s.points[s.points.size() - 2].first))
            wrong_at(point, "a table's volts must increase from point to point");
    }
    if (outside) {
        const std::optional<std::string> word = outside->value<std::string>();
        if (!word || (*word != "nan" && *word != "extrapolate"))
            wrong_at(*outside, "outside must be \"nan\" or \"extrapolate\"");
        s.extrapolate = *word == "extrapolate";
    }
    return s;
}

Scale scale_of(const toml::node& node) {
    const toml::table& t = table_of(node, "scale");
    only(t, {"linear", "map", "polynomial", "table", "outside"}, "scale");
    const char* kinds[] = {"linear", "map", "polynomial", "table"};
    const toml::node* chosen = nullptr;
    std::string kind;
    // Kinds are looked at in this order, so with both linear and table given, the second one
    // found, table, carries the error "not both linear and table".
    for (const char* k : kinds)
        if (const toml::node* n = t.get(k)) {
            if (chosen)
                wrong_at(*n, "a scale is one of linear, map, polynomial or table, not both " + kind + " and " + k);
            chosen = n;
            kind = k;
        }
    if (!chosen)
        wrong_at(node, "a scale is one of linear, map, polynomial or table");
    const toml::node* outside = t.get("outside");
    // outside is refused with any kind but table before the chosen kind is parsed, so its message
    // comes first.
    if (outside && kind != "table")
        wrong_at(*outside, "outside belongs to a table scale only");
    if (kind == "linear")
        return linear_scale(*chosen);
    if (kind == "map")
        return map_scale(*chosen);
    if (kind == "polynomial")
        return polynomial_scale(*chosen);
    return table_scale(*chosen, outside);
}

Channel channel_of(const toml::node& node, int number) {
    const std::string where = "[channel." + std::to_string(number) + "]";
    const toml::table& t = table_of(node, where);
    only(t, {"name", "unit", "scale"}, where);
    // A channel without a name is called chN by its number, with no unit and a default scale.
    Channel ch{"ch" + std::to_string(number), "", {}};
    if (const toml::node* name = t.get("name")) {
        if (!name->is_string())
            wrong_at(*name, "name must be a string");
        ch.name = **name->as_string();
        if (!good_name(ch.name))
            wrong_at(*name, "name " + as_written(*name, ch.name) + " must be 1 to 32 letters, digits, '_' or '-'");
        // Channel 0 may not take the name "ch1", nor channel 1 "ch0": channel_named tries names
        // and number names channel by channel, so such a name and the other channel's number name
        // would be one word for two channels.
        if (ch.name == "ch" + std::to_string(1 - number))
            wrong_at(*name, "name " + quoted(ch.name) + " is what channel " + std::to_string(1 - number) +
                                " is called by its number");
    }
    const toml::node* unit = t.get("unit");
    if (unit) {
        if (!unit->is_string())
            wrong_at(*unit, "unit must be a string");
        ch.unit = **unit->as_string();
        if (!good_unit(ch.unit))
            wrong_at(*unit, "unit " + as_written(*unit, ch.unit) + " must be 1 to 16 ASCII characters with no space, "
                            "quote, comma, or any of ;\\#=[]{}()<>:`");
    }
    // A unit and a scale must come together: either one alone is refused, at the node of the one
    // given.
    if (const toml::node* scale = t.get("scale")) {
        ch.scale = scale_of(*scale);
        if (!unit)
            wrong_at(*scale, "a scale needs the unit it gives: unit = \"...\" in " + where);
    } else if (unit) {
        wrong_at(*unit, "a unit needs the scale that gives it: scale = { ... } in " + where);
    }
    return ch;
}

// Refuses a bench of two columns of one name (column_clash); the line is the
// channel's unit's, channel 1's where the two channels' columns are one.
void columns_apart(const Bench& bench, const toml::table& channels) {
    // Channel 1 is checked before channel 0, and only the first clash found is reported.
    for (const int n : {1, 0}) {
        const std::string why = column_clash(bench, n, bench.channels[n].column());
        if (why.empty())
            continue;
        const toml::node* ch = channels.get(std::to_string(n));
        // The line falls back to the channel's table when it has no unit, and to the whole channel
        // table when that channel is not in the file.
        const toml::node* unit = ch && ch->is_table() ? ch->as_table()->get("unit") : nullptr;
        wrong_at(unit ? *unit : ch ? *ch : static_cast<const toml::node&>(channels), why);
    }
}

Bench bench_of(const toml::table& root, const std::string& path) {
    only(root, {"channel"}, "the bench file");
    Bench bench;
    bench.path = path;
    const toml::node* channels = root.get("channel");
    if (!channels)
        return bench;
    const toml::table& t = table_of(*channels, "channel");
    std::set<std::string> names;
    for (auto&& [key, node] : t) {
        const std::string number(key.str());
        if (number != "0" && number != "1")
            wrong_at(node, "there is no channel " + quoted(number) + ": the card has channels 0 and 1");
        const int n = number[0] - '0';
        bench.channels[n] = channel_of(node, n);
    }
    // channel_of already refuses a name equal to the other channel's number name, so equal names
    // here are two names the file gives; the error points at channel 1's.
    if (bench.channels[0].name == bench.channels[1].name) {
        const toml::node* second = t.get("1");
        const toml::node* name = second && second->is_table() ? second->as_table()->get("name") : nullptr;
        wrong_at(name ? *name : *channels, "channels 0 and 1 are both named " + quoted(bench.channels[0].name));
    }
    columns_apart(bench, t);
    return bench;
}

// The text of the line `line` (from 1) of `text`.
std::string line_of(const std::string& text, long line) {
    std::size_t from = 0;
    for (long n = 1; n < line; ++n) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            return "";
        from = end + 1;
    }
    const std::size_t to = text.find('\n', from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// A table header as the line `text` writes it, "[channel.\"0\"]" or
// "[[x]]", its brackets and quotes kept; "" where the line is none.
std::string header_as_written(const std::string& text) {
    const std::size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos || text[from] != '[')
        return "";
    const bool array = text.compare(from, 2, "[[") == 0;
    // Quoted parts are skipped so that a ']' inside quotes does not end the header, and only a
    // double-quoted key has backslash escapes. For [channel."0"] # x the result is [channel."0"].
    for (std::size_t i = from + (array ? 2 : 1); i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\'') {
            const char q = text[i];
            while (++i < text.size() && text[i] != q)
                if (q == '"' && text[i] == '\\')
                    ++i;  // an escaped character, a quote perhaps
        } else if (text[i] == ']') {
            return text.substr(from, i + (array ? 2 : 1) - from);
        }
    }
    return "";
}

// toml++'s message, where it is the user's: a table defined twice is named
// as the file writes it (toml++ 3.3 writes [channel."0"] as 'channel."0"0"').
std::string parse_error_text(const toml::parse_error& e, const std::string& text) {
    const std::string description(e.description());
    const std::string header = header_as_written(line_of(text, static_cast<long>(e.source().begin.line)));
    // Matched on toml++'s message text. A redefinition is reworded only when its line starts a
    // header that can be quoted, and a message not matched passes through unchanged.
    if (description.find("cannot redefine existing table") != std::string::npos && !header.empty())
        return "the table " + cut(header) + " is defined twice";
    if (description.find("numeric value too long") != std::string::npos)
        return "a number written in more than 126 characters";
    if (description.find("is not representable in 64 bits") != std::string::npos)
        return description + " (write it as a float)";
    return description;
}

}  // namespace

std::string column_clash(const Bench& bench, int channel, const std::string& column) {
    // An empty column clashes with nothing. The recording's own column names are checked before
    // the other channel's column, so a column clashing with both gives the first message.
    if (column.empty())
        return "";
    std::string own;
    for (const char* name : morvante::facts::recording_own_names)
        own += (own.empty() ? "" : ", ") + std::string(name);
    for (const char* name : morvante::facts::recording_own_names)
        if (column == name)
            return "channel " + std::to_string(channel) + "'s value column (NAME_UNIT) would be " + quoted(column) +
                   ", which a recording names a column of its own (" + own + "): give the channel another name or unit";
    if (column == bench.channels[1 - channel].column())
        return "channels 0 and 1 would both have the value column (NAME_UNIT) " + quoted(column) +
               ": give one of them another name or unit";
    return "";
}

bool good_unit(const std::string& unit) {
    if (unit.empty() || unit.size() > 16)
        return false;
    for (const unsigned char c : unit)
        if (c <= ' ' || c >= 0x7f || std::string(",;\"'\\#=[]{}()<>:`").find(static_cast<char>(c)) != std::string::npos)
            return false;
    return true;
}

bool good_name(const std::string& name) {
    if (name.empty() || name.size() > 32)
        return false;
    for (const unsigned char c : name)
        if (!std::isalnum(c) || c >= 0x80)
            if (c != '_' && c != '-')
                return false;
    return true;
}

int channel_named(const Bench& bench, const std::string& word) {
    // Channel 0 is tried first, by its own name and then by its number name; -1 where the word is
    // neither channel's.
    for (int n = 0; n < 2; ++n)
        if (word == bench.channels[n].name || word == "ch" + std::to_string(n))
            return n;
    return -1;
}

std::optional<Bench> parse_bench(const std::string& text, const std::string& path, std::string& error) {
    // The byte order mark is skipped only for the check of non-ASCII bytes, which would otherwise
    // count its three bytes as such; it is valid UTF-8, so the other checks get the full text.
    const std::size_t bom = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;  // a byte order mark, as Notepad writes one
    if (const long line = non_ascii_outside_strings(text.substr(bom))) {
        error = path + ":" + std::to_string(line) + ": a character beyond ASCII outside a string or a comment "
                "(names of keys and tables are ASCII)";
        return std::nullopt;
    }
    if (const long line = not_utf8(text)) {
        error = path + ":" + std::to_string(line) + ": not UTF-8 text";
        return std::nullopt;
    }
    constexpr int deepest = morvante::facts::deepest_bench_nesting;
    // The depth is checked on the raw text, before toml++ sees it.
    if (const long line = nested_deeper_than(text, deepest)) {
        error = path + ":" + std::to_string(line) + ": arrays and tables nested more than " + std::to_string(deepest) +
                " deep (a bench file nests a few)";
        return std::nullopt;
    }
    try {
        const toml::table root = toml::parse(for_the_parser(text), path);
        // source_text points at this call's text only while bench_of runs; a Wrong thrown from
        // bench_of skips the reset that follows, so the reset after the catch clauses clears it.
        source_text = &text;
        std::optional<Bench> bench = bench_of(root, path);
        source_text = nullptr;
        return bench;
    } catch (const toml::parse_error& e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " + parse_error_text(e, text);
    } catch (const Wrong& w) {
        error = path + ":" + std::to_string(w.line) + ": " + w.what;
    }
    source_text = nullptr;
    return std::nullopt;
}

bool read_configured_bench(std::string path, Bench& bench, std::string& error) {
    // An empty path falls back to the environment variable named in facts; with neither, no bench
    // file is read and true is returned with bench untouched.
    if (path.empty())
        if (const char* named = std::getenv(morvante::facts::config_variable))
            path = named;
    if (path.empty())
        return true;
    std::optional<Bench> read = read_bench(path, error);
    if (read)
        bench = std::move(*read);
    return read.has_value();
}

std::optional<Bench> read_bench(const std::string& path, std::string& error) {
    // What the path is, before it is opened: opening a FIFO would wait for a
    // writer, and a device could give bytes without end.
    struct stat st {};
    // stat follows a symbolic link, so a link to a regular file is read like the file itself.
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": cannot read the bench file: " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + ": is a folder, not a bench file";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": is not a regular file (a FIFO or a device): a bench file is read whole, from a file";
        return std::nullopt;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = path + ": cannot read the bench file: " + std::strerror(errno);
        return std::nullopt;
    }
    // Read whole: one larger than this is not a bench file (its message says it in MiB).
    constexpr std::size_t largest = morvante::facts::largest_bench_file;
    static_assert(largest % (1 << 20) == 0, "the largest bench file is a whole number of MiB");
    // One byte more than the limit is read, so a file longer than the limit shows up as a text
    // longer than it.
    std::string text(largest + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) {
        error = path + ": cannot read the bench file";
        return std::nullopt;
    }
    if (text.size() > largest) {
        long line = 1;
        // The line reported is the one the limit falls in: the newlines before that byte, plus
        // one. The size is given in MiB, which the static_assert keeps whole.
        for (std::size_t i = 0; i < largest; ++i)
            line += text[i] == '\n';
        error = path + ":" + std::to_string(line) + ": the file goes on past " + std::to_string(largest >> 20) +
                " MiB: a bench file is smaller";
        return std::nullopt;
    }
    return parse_bench(text, path, error);
}

}  // namespace bench
