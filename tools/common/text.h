// Texts the tools write the same way everywhere: a value to nine significant
// digits, and the sentences of common/facts.txt with their fields filled in.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace morvante::text {

// Text as printf writes it, however long: a message may name long paths; a
// row's cells, short and many, take one call into a buffer on the stack.
[[gnu::format(printf, 1, 2)]] std::string printed(const char* format, ...);
std::string vprinted(const char* format, std::va_list args);

// A value as every recording and answer writes it: nine significant digits
// ("%.9g"), which give back the very single-precision value a reading is;
// "nan" where it is not a number.
std::string nine_digits(double value);

// "s" where `n` is not 1: the plural of a field NAME_s.
const char* plural(long long n);

// One field of a sentence: {name}, or {name:spec} with spec as printf takes
// it after its '%' (".1f", "g"); a whole number or a text takes no spec.
struct Field {
    Field(std::string_view name, long long value) : name(name), kind(Kind::whole), whole(value) {}
    Field(std::string_view name, int value) : Field(name, static_cast<long long>(value)) {}
    Field(std::string_view name, double value) : name(name), kind(Kind::real), real(value) {}
    Field(std::string_view name, std::string_view value) : name(name), kind(Kind::text), text(value) {}
    Field(std::string_view name, const char* value) : Field(name, std::string_view(value)) {}

    enum class Kind { whole, real, text };
    std::string_view name;
    Kind kind;
    long long whole = 0;
    double real = 0;
    std::string_view text;
};

// `sentence` with each {field} filled from `fields`, as Python's str.format
// fills the same sentence. A field that is not among them is left as it is.
std::string fill(std::string_view sentence, std::initializer_list<Field> fields);

// `text` as a JSON string: quoted, with its quotes, backslashes (a Windows
// path has them) and control characters escaped; every other byte as it is.
std::string json_string(std::string_view text);

// `text` as one line of a recording's header or row (a note, a marker): each
// control character (C0, below 0x20; DEL, 0x7f; C1, U+0080..U+009F) a
// space, each byte that is not part of a well-formed UTF-8 character (a
// stray continuation byte, an overlong form, a surrogate, past U+10FFFF, a
// character cut short) a '?',
// then cut to at most `max_bytes` at a character's end, so that a reader of
// lines never meets a line break, a half character or a line without end.
std::string clean_line(std::string_view text, std::size_t max_bytes);

// The option parser's refusal in the words of the tools' other messages:
// "--count: At Most 1 required but received 2" becomes "--count: given 2
// times; give it once", "--count: 1 required N missing" becomes "--count:
// needs a value (N)". Any other text is returned as it is.
std::string option_refusal(const std::string& parser_text);

}  // namespace morvante::text
