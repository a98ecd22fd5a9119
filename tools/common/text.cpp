#include "common/text.h"

#include <cmath>
#include <regex>
#include <cstdio>

namespace morvante::text {

std::string nine_digits(double value) {
    if (std::isnan(value))
        return "nan";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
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
    for (char c : spec.empty() ? std::string_view("g") : spec)
        if ((c >= '0' && c <= '9') || c == '.' || c == 'f' || c == 'g' || c == 'e')
            format += c;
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
        if (close == std::string_view::npos) {
            out += sentence.substr(at);
            break;
        }
        out += sentence.substr(at, open - at);
        const std::string_view inside = sentence.substr(open + 1, close - open - 1);
        const std::size_t colon = inside.find(':');
        const std::string_view name = inside.substr(0, colon);
        const std::string_view spec = colon == std::string_view::npos ? "" : inside.substr(colon + 1);
        const Field* found = nullptr;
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

// The length of the well-formed UTF-8 character at the start of `text`
// (1 to 4), or 0 where its first byte begins none: a stray continuation
// byte, an overlong form, a surrogate, a code point past U+10FFFF, or a
// character cut short.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // below: overlong
        if (lead == 0xED)
            high = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // above: past U+10FFFF
    } else
        return 0;
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string clean_line(std::string_view text, std::size_t max_bytes) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_length(text.substr(at));
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::string_view piece = length == 0        ? std::string_view("?")
                                       : c < 0x20 || c == 0x7f ? std::string_view(" ")
                                                              : text.substr(at, length);
        if (out.size() + piece.size() > max_bytes)
            break;
        out += piece;
        at += length == 0 ? 1 : length;
    }
    return out;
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
