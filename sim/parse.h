// Reading the simulator's words: the MORVANTE_SIM_* values and the cells of
// a recording.
//
// Numbers are read with std::from_chars, never strtod: strtod follows the
// host's LC_NUMERIC, and a host that has set a decimal-comma locale (a French
// desktop, a GTK or Qt program, Python after locale.setlocale) would read
// "2.5" as 2 and refuse every cell of a recording. These words are always
// written with a point.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morvante::sim::parse {

// `text` cut at every `by`; an empty piece where two meet or one ends it.
// The pieces point into `text`.
inline std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(by, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return parts;
        from = at + 1;
    }
}

// A finite number that takes the whole text: an optional sign, digits with an
// optional point, an optional exponent ("2.5", "+1", "-3.3", "2e-3"). No
// space, no hexadecimal, no "inf" or "nan", nothing beyond a double's range.
inline std::optional<double> finite_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);  // from_chars takes a minus sign only
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return std::nullopt;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A whole number of decimal digits only (no sign), up to 18 of them.
inline std::optional<std::int64_t> whole_number(std::string_view text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace morvante::sim::parse
