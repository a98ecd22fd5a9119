/*
 * Turns values into the tools' shared text: printf output as a std::string, nine-digit reals,
 * facts.txt sentences with their {name:spec} fields filled, reworded option-parser refusals, and
 * bytes made fit for a recording line or a JSON string. fill walks a sentence brace by brace and
 * hands each matched field to field_text, which builds a printf format from only the allowed spec
 * characters. clean_line steps through its input one UTF-8 character at a time with utf8_length.
 * No function keeps state between calls beyond option_refusal's two regexes.
 */
#include "common/text.h"

#include <cmath>
#include <regex>
#include <cstdio>

namespace morvante::text {

std::string nine_digits(double value) {
    // Checked first because printf may write a NaN with a sign ("-nan"); this way every NaN comes
    // out as the same text.
    if (std::isnan(value))
        return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string vprinted(const char* format, std::va_list args) {
    std::va_list again;
    // The first vsnprintf uses up args, so a second, longer call has to read this copy.
    va_copy(again, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    // n counts the bytes without the terminating NUL, and a negative n (an encoding error) gives
    // an empty string. A 300-byte result fails this test (300 >= 256) and is written again into a
    // string of 300; the +1 is room for the NUL the string already keeps.
    if (n < static_cast<int>(sizeof small)) {
        va_end(again);
        return std::string(small, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    std::string text(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string printed(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = vprinted(format, args);
    va_end(args);
    return text;
}

const char* plural(long long n) { return n == 1 ? "" : "s"; }

namespace {

// One field's text, with its printf spec where it has one.
std::string field_text(const Field& f, std::string_view spec) {
    char text[64];
    switch (f.kind) {
    case Field::Kind::whole: std::snprintf(text, sizeof text, "%lld", f.whole); return text;
    case Field::Kind::text: return std::string(f.text);
    case Field::Kind::real: break;
    }
    // Only what a spec of facts.txt may hold reaches printf: digits, '.' and
    // the conversion letters f, g and e.
    std::string format = "%";
    // An empty spec means "g". ".1f" gives "%.1f", ".3" gives "%.3g" after the check below, and
    // "08.2lf" drops its 'l' to give "%08.2f".
    for (char c : spec.empty() ? std::string_view("g") : spec)
        if ((c >= '0' && c <= '9') || c == '.' || c == 'f' || c == 'g' || c == 'e')
            format += c;
    // A spec with no conversion letter, including one with none of the allowed characters (format
    // still "%"), is given a 'g'.
    if (format.back() != 'f' && format.back() != 'g' && format.back() != 'e')
        format += 'g';
    std::snprintf(text, sizeof text, format.c_str(), f.real);
    return text;
}

}  // namespace

std::string fill(std::string_view sentence, std::initializer_list<Field> fields) {
    std::string out;
    for (std::size_t at = 0; at < sentence.size();) {
        const std::size_t open = sentence.find('{', at);
        const std::size_t close = open == std::string_view::npos ? open : sentence.find('}', open);
        // With no '{' left, or a '{' with no '}' after it, the rest of the sentence is copied as
        // it is.
        if (close == std::string_view::npos) {
            out += sentence.substr(at);
            break;
        }
        out += sentence.substr(at, open - at);
        // The name runs up to the first ':' and the spec is what follows it: "{t:.1f}" with t =
        // 2.46 becomes "2.5".
        const std::string_view inside = sentence.substr(open + 1, close - open - 1);
        const std::size_t colon = inside.find(':');
        const std::string_view name = inside.substr(0, colon);
        const std::string_view spec = colon == std::string_view::npos ? "" : inside.substr(colon + 1);
        const Field* found = nullptr;
        // Where two fields share a name, the last one given wins.
        for (const Field& f : fields)
            if (f.name == name)
                found = &f;
        out += found ? field_text(*found, spec) : std::string(sentence.substr(open, close - open + 1));
        at = close + 1;
    }
    return out;
}

std::string option_refusal(const std::string& parser_text) {
    static const std::regex twice(R"((.*): At Most 1 required but received (\d+))");
    static const std::regex missing(R"((.*): 1 required (\S+) missing)");
    std::smatch m;
    if (std::regex_match(parser_text, m, twice))
        return m[1].str() + ": given " + m[2].str() + " times; give it once";
    if (std::regex_match(parser_text, m, missing))
        return m[1].str() + ": needs a value (" + m[2].str() + ")";
    return parser_text;
}

namespace {

// The length of the well-formed UTF-8 character that starts `text` (1 to 4
// bytes), or 0 where none does (RFC 3629's table of well-formed sequences).
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // text is never empty here, because clean_line calls this only while at < size.
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's bounds
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // E0 9F BF is refused because its second byte is below A0, and ED A0 80 because its second
        // byte is above 9F.
        low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong form
        high = lead == 0xed ? 0x9f : 0xbf;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
    } else
        return 0;
    // A character cut short by the end of text counts as malformed, so its bytes become '?' one at
    // a time.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

}  // namespace

std::string clean_line(std::string_view text, std::size_t max_bytes) {
    std::string clean;
    for (std::size_t at = 0; at < text.size();) {
        // A length of 0 marks a malformed byte, which is replaced by '?' and skipped alone. C3 A9
        // ("é") is copied whole, C2 9B becomes a space, and a lone 80 becomes a '?'.
        const std::size_t length = utf8_length(text.substr(at));
        const unsigned char c = static_cast<unsigned char>(text[at]);
        // C1, U+0080..U+009F, is C2 80..C2 9F: U+009B is the 8-bit CSI, which a
        // terminal that shows the header takes as the start of an escape.
        const bool control =
            c < 0x20 || c == 0x7f || (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f);
        const std::string_view character =
            length == 0 ? std::string_view("?") : control ? std::string_view(" ") : text.substr(at, length);
        // Stops at the first character that would pass max_bytes, so the line never exceeds it and
        // never ends inside a character; a max_bytes of 0 gives an empty line.
        if (clean.size() + character.size() > max_bytes)
            break;
        clean += character;
        at += length == 0 ? 1 : length;
    }
    return clean;
}

std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace morvante::text
