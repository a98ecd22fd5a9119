/*
 * Parses the --split-every text into a SplitRule by matching a unit suffix and range-checking the
 * number before it, and derives a recording file's name, folder and default form from its path.
 * part_name puts a UTC stamp and a zero-padded part number before the extension, using
 * file_name_of to find where the file name starts. span_of turns elapsed time into the span index
 * that a time split compares against.
 */
#include "parts.h"

#include "common/facts.h"
#include "formats.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace morvante::adcread {

namespace {

// One suffix of the text. Each entry has exactly one of seconds or bytes nonzero, and split_rule
// uses that to choose between a time rule and a size rule.
struct Unit {
    const char* name;
    double seconds;  // 0 for a size
    double bytes;
};
// Longest names first where one ends another ("min" before "m", "kib" before "b").
const Unit units[] = {
    {"kib", 0, 1024.0}, {"mib", 0, 1048576.0}, {"gib", 0, 1073741824.0},
    {"kb", 0, 1e3}, {"mb", 0, 1e6}, {"gb", 0, 1e9}, {"b", 0, 1.0},
    {"ms", 1e-3, 0}, {"min", 60.0, 0}, {"s", 1.0, 0}, {"m", 60.0, 0}, {"h", 3600.0, 0}, {"d", 86400.0, 0},
};

// What a long long holds, and then some room.
constexpr double largest_part_bytes = 9e18;

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// The first suffix in table order that ends the text decides. For example, "90m" passes over "ms",
// "min" and "s", matches "m" and leaves "90", which gives 5400 seconds. The text must be longer
// than the suffix, so a bare "h" matches no suffix and gives nothing.
std::optional<SplitRule> split_rule(const std::string& given) {
    const std::string text = lower(given);
    for (const Unit& unit : units) {
        const std::string name = unit.name;
        if (text.size() <= name.size() || text.compare(text.size() - name.size(), name.size(), name) != 0)
            continue;
        const std::string number = text.substr(0, text.size() - name.size());
        // Only digits and dots may come before the suffix, so signs, spaces and exponents are
        // refused before from_chars ever sees them.
        if (number.find_first_not_of("0123456789.") != std::string::npos)
            return std::nullopt;
        double value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
            return std::nullopt;
        SplitRule rule;
        if (unit.seconds > 0) {
            rule.seconds = value * unit.seconds;
            if (rule.seconds < facts::shortest_part_s || rule.seconds > facts::longest_part_s)
                return std::nullopt;
        } else {
            // Sizes round down to whole bytes: "1.5kb" gives 1500 and "0.5kib" gives 512.
            const double bytes = std::floor(value * unit.bytes);
            // The upper bound keeps the cast to long long in range.
            if (bytes < facts::smallest_part_bytes || bytes > largest_part_bytes)
                return std::nullopt;
            rule.bytes = static_cast<long long>(bytes);
        }
        return rule;
    }
    return std::nullopt;
}

std::string file_name_of(const std::string& path) {
    // Both slash kinds separate folders: "logs\run.csv" and "logs/run.csv" both give "run.csv".
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    // A slash at the very start keeps the root, so "/run.csv" gives "/", while "logs/run.csv"
    // gives "logs".
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string part_name(const std::string& path, std::chrono::system_clock::time_point start, long long number) {
    // The mark goes before the extension, so that the part opens as the file would.
    const std::size_t name_at = path.size() - file_name_of(path).size();
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= name_at)
        dot = path.size();  // no extension (a leading dot is a hidden file's name, not one)
    const std::string stamp = utc_seconds(std::chrono::system_clock::to_time_t(start), "%Y%m%dT%H%M%SZ");
    char mark[64];
    // The part number is padded to six digits: part 2 gives "-000002".
    std::snprintf(mark, sizeof mark, "-%s-%06lld", stamp.c_str(), number);
    return path.substr(0, dot) + mark + path.substr(dot);
}

Format format_named_by(const std::string& path) {
    const std::string name = file_name_of(path);
    const std::size_t dot = name.find_last_of('.');
    // A dot at position 0 means there is no extension, so ".csv" falls through to the table.
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : lower(name.substr(dot + 1));
    if (extension == "csv")
        return Format::csv;
    if (extension == "jsonl" || extension == "json")
        return Format::jsonl;
    return Format::table;
}

std::string split_words(const SplitRule& rule) {
    char text[64];
    if (rule.seconds > 0)
        std::snprintf(text, sizeof text, "every %g s of the run", rule.seconds);
    else
        std::snprintf(text, sizeof text, "before %lld bytes", rule.bytes);
    return text;
}

long long span_of(const SplitRule& rule, double elapsed_s) {
    // Time splits divide elapsed time by the span and round down: with 3600 s parts, 7250 s is in
    // span 2. Size rules always give 0.
    return rule.seconds > 0 ? static_cast<long long>(std::floor(elapsed_s / rule.seconds)) : 0;
}

}  // namespace morvante::adcread
