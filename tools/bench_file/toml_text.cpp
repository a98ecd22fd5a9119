#include "bench_file/toml_text.h"

#include <algorithm>

namespace bench {

std::string for_the_parser(std::string text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.replace(0, 3, "   ");  // a byte order mark, as Notepad writes one: white space, the columns kept
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '`';
    return text;
}

std::size_t offset_in(const std::string& text, const toml::source_position& at) {
    std::size_t i = 0;
    for (toml::source_index line = 1; line < at.line && i < text.size(); ++i)
        line += text[i] == '\n';
    return std::min(text.size(), i + (at.column > 0 ? at.column - 1 : 0));
}

long not_utf8(const std::string& text) {
    long line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1 : (c & 0xF0) == 0xE0 ? 2
                         : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 3 : -1;
        if (more < 0 || i + more >= text.size() + (more == 0 ? 1 : 0))
            return line;
        for (int k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return line;
        const unsigned char next = more ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((c == 0xE0 && next < 0xA0) || (c == 0xED && next >= 0xA0) || (c == 0xF0 && next < 0x90) ||
            (c == 0xF4 && next >= 0x90))
            return line;  // a form too long, a UTF-16 surrogate, or beyond U+10FFFF
        line += c == '\n';
        i += static_cast<std::size_t>(more) + 1;
    }
    return 0;
}

namespace {

// Calls `visit(c, line)` with each byte of `text` outside strings and
// comments (newlines counted, not visited) until it returns true; the line
// it returned true on, or 0.
template <class Visit>
long outside_strings(const std::string& text, Visit visit) {
    long line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        } else if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
        } else if (c == '"' || c == '\'') {
            const bool multiline = text.compare(i, 3, std::string(3, c)) == 0;
            const std::string close = multiline ? std::string(3, c) : std::string(1, c);
            i += close.size();
            while (i < text.size() && text.compare(i, close.size(), close) != 0) {
                if (text[i] == '\n') {
                    if (!multiline)
                        break;  // a string cut by its line's end: toml++ says so
                    ++line;
                } else if (text[i] == '\\' && c == '"' && i + 1 < text.size()) {
                    ++i;
                    line += text[i] == '\n';
                }
                ++i;
            }
            if (i < text.size() && text[i] != '\n')
                i += close.size() - 1;
            else if (i < text.size())
                --i;  // the newline is counted by the loop
        } else if (visit(c, line)) {
            return line;
        }
    }
    return 0;
}

}  // namespace

long non_ascii_outside_strings(const std::string& text) {
    return outside_strings(text, [](char c, long) { return static_cast<unsigned char>(c) >= 0x80; });
}

long nested_deeper_than(const std::string& text, int most) {
    int depth = 0;
    return outside_strings(text, [&](char c, long) {
        if (c == '[' || c == '{')
            return ++depth > most;
        if ((c == ']' || c == '}') && depth > 0)
            --depth;
        return false;
    });
}

}  // namespace bench
