#include "recording/parts.h"

#include "common/facts.h"
#include "recording/formats.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace morvante::recording {

namespace {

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

std::optional<SplitRule> split_rule(const std::string& given) {
    const std::string text = lower(given);
    for (const Unit& unit : units) {
        const std::string name = unit.name;
        if (text.size() <= name.size() || text.compare(text.size() - name.size(), name.size(), name) != 0)
            continue;
        const std::string number = text.substr(0, text.size() - name.size());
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
            const double bytes = std::floor(value * unit.bytes);
            if (bytes < facts::smallest_part_bytes || bytes > largest_part_bytes)
                return std::nullopt;
            rule.bytes = static_cast<long long>(bytes);
        }
        return rule;
    }
    return std::nullopt;
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

namespace {

// `path` with `mark` before its extension, so that the part opens as the
// file would.
std::string marked_name(const std::string& path, const std::string& mark) {
    const std::size_t name_at = path.size() - file_name_of(path).size();
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot <= name_at)
        dot = path.size();  // no extension (a leading dot is a hidden file's name, not one)
    return path.substr(0, dot) + mark + path.substr(dot);
}

}  // namespace

std::string part_name(const std::string& path, std::chrono::system_clock::time_point start, long long number) {
    const std::string stamp = utc_seconds(std::chrono::system_clock::to_time_t(start), "%Y%m%dT%H%M%SZ");
    char mark[64];
    std::snprintf(mark, sizeof mark, "-%s-%06lld", stamp.c_str(), number);
    return marked_name(path, mark);
}

std::string dated_part_name(const std::string& path, const std::string& date) {
    return marked_name(path, "-" + date);
}

std::optional<SplitRule> split_at_rule(const std::string& text) {
    SplitRule rule;
    if (text == "midnight") {
        rule.day_minute = 0;
        return rule;
    }
    const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
        return std::nullopt;
    const int hour = (text[0] - '0') * 10 + (text[1] - '0');
    const int minute = (text[3] - '0') * 10 + (text[4] - '0');
    if (hour > 23 || minute > 59)
        return std::nullopt;
    rule.day_minute = hour * 60 + minute;
    return rule;
}

long long moment_us(std::chrono::system_clock::time_point start, double seconds) {
    using namespace std::chrono;
    return duration_cast<microseconds>(start.time_since_epoch()).count() + std::llround(seconds * 1e6);
}

namespace {

// The broken-down local time of `seconds` since 1970.
std::tm local_tm(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
#ifdef _WIN32
    // msvcrt.dll's localtime keeps its result per thread; Windows 95's
    // msvcrt.dll has no localtime_s.
    if (const std::tm* kept = std::localtime(&t))
        local = *kept;
#else
    localtime_r(&t, &local);
#endif
    return local;
}

// The local time of `seconds` as one number that grows with it, to the minute.
long long minute_stamp(const std::tm& t) {
    return ((((t.tm_year + 1900LL) * 100 + t.tm_mon + 1) * 100 + t.tm_mday) * 100 + t.tm_hour) * 100 + t.tm_min;
}

// Seconds since 1970 of the cut of the day of `date` (its year, month and
// day; the others ignored) plus `days`: `day_minute` after its midnight,
// local time. mktime with tm_isdst -1 takes the zone's own rule for the day;
// where that minute does not exist (the clock jumps over it), the first
// moment after it, found by halving the span of the jump.
long long cut_of(std::tm date, int days, int day_minute) {
    date.tm_mday += days;
    date.tm_hour = day_minute / 60;
    date.tm_min = day_minute % 60;
    date.tm_sec = 0;
    date.tm_isdst = -1;
    // The date asked for, normalised (31 Dec + 1 day) at noon, a time every
    // day has, whatever the clock does that day.
    std::tm noon = date;
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_isdst = -1;
    std::mktime(&noon);
    noon.tm_hour = date.tm_hour;
    noon.tm_min = date.tm_min;
    const long long target = minute_stamp(noon);
    // mktime sets `date` to the local time it came to.
    const long long cut = static_cast<long long>(std::mktime(&date));
    if (minute_stamp(date) == target && date.tm_sec == 0)
        return cut;
    // Skipped: the first second whose local time is at or past the minute.
    long long low = cut - 6 * 3600, high = cut + 6 * 3600;
    while (high - low > 1) {
        const long long middle = low + (high - low) / 2;
        (minute_stamp(local_tm(middle)) >= target ? high : low) = middle;
    }
    return high;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (H.
// Hinnant's days_from_civil).
long long days_of(int year, int month, int day) {
    const int y = year - (month <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int year_of_era = y - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<long long>(era) * 146097 + day_of_era - 719468;
}

}  // namespace

LocalDay local_day(int day_minute, long long us) {
    const long long seconds = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    std::tm date = local_tm(seconds);
    long long begins = cut_of(date, 0, day_minute);
    if (seconds < begins) {  // before today's cut: in the day that began yesterday
        date.tm_mday -= 1;
        date.tm_isdst = -1;
        date.tm_hour = 12;  // a time every day has
        std::mktime(&date);
        begins = cut_of(date, 0, day_minute);
    }
    LocalDay day;
    day.begins_us = begins * 1000000;
    day.ends_us = cut_of(date, 1, day_minute) * 1000000;
    day.index = days_of(date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    day.date = text;
    return day;
}

Format format_named_by(const std::string& path) {
    const std::string name = file_name_of(path);
    const std::size_t dot = name.find_last_of('.');
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : lower(name.substr(dot + 1));
    if (extension == "csv")
        return Format::csv;
    if (extension == "jsonl" || extension == "json")
        return Format::jsonl;
    return Format::table;
}

std::string split_words(const SplitRule& rule) {
    char text[64];
    if (rule.by_day() && rule.day_minute == 0)
        std::snprintf(text, sizeof text, "at each local midnight");
    else if (rule.by_day())
        std::snprintf(text, sizeof text, "at %02d:%02d local time each day", rule.day_minute / 60, rule.day_minute % 60);
    else if (rule.seconds > 0)
        std::snprintf(text, sizeof text, "every %g s of the run", rule.seconds);
    else
        std::snprintf(text, sizeof text, "before %lld bytes", rule.bytes);
    return text;
}

long long span_of(const SplitRule& rule, double elapsed_s) {
    return rule.seconds > 0 ? static_cast<long long>(std::floor(elapsed_s / rule.seconds)) : 0;
}

}  // namespace morvante::recording
