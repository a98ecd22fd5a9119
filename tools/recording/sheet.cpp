#include "recording/sheet.h"

#include "common/facts.h"
#include "recording/parts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <vector>

namespace morvante::recording {

bool local_tm(long long seconds, std::tm& local);  // sheet_posix.cpp, sheet_win32.cpp

bool good_locale_name(std::string_view name) {
    static const std::regex form(R"([a-zA-Z]{2,3}(_[A-Za-z]{2})?(\.[^@]*)?(@.*)?)");
    return name == "C" || name == "POSIX" || std::regex_match(name.begin(), name.end(), form);
}

Separators separators_of(std::string_view name) {
    if (!good_locale_name(name) || name == "C" || name == "POSIX")
        return {};
    std::string language;
    std::size_t at = 0;
    for (; at < name.size() && std::isalpha(static_cast<unsigned char>(name[at])); ++at)
        language += static_cast<char>(std::tolower(static_cast<unsigned char>(name[at])));
    std::string region = language;
    if (at + 2 < name.size() && name[at] == '_') {
        region += '_';
        region += static_cast<char>(std::toupper(static_cast<unsigned char>(name[at + 1])));
        region += static_cast<char>(std::toupper(static_cast<unsigned char>(name[at + 2])));
    }
    const auto among = [](const auto& list, const std::string& word) {
        return std::find(std::begin(list), std::end(list), word) != std::end(list);
    };
    if (among(facts::comma_decimal_languages, language) && !among(facts::point_decimal_regions, region))
        return {';', ','};
    return {};
}

Separators separators_here() {
    if (const std::optional<Separators> own = user_separators())
        return *own;
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"})
        if (const char* name = std::getenv(variable); name && *name)
            return separators_of(name);
    return {};
}

namespace {

// `divided` / `by`, rounded down (a time before 1970 is negative).
long long floor_div(long long divided, long long by) {
    return divided / by - (divided % by != 0 && (divided < 0) != (by < 0));
}

// Seconds since 1970 of a calendar time read as UTC (H. Hinnant's
// days_from_civil): a local time's offset from UTC is this less the time.
long long civil_seconds(const std::tm& t) {
    const long long year = t.tm_year + 1900LL - (t.tm_mon < 2);
    const long long era = floor_div(year, 400);
    const long long year_of_era = year - era * 400;
    const int month = t.tm_mon + 1;
    const long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
    const long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const long long days = era * 146097 + day_of_era - 719468;
    return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

long long seconds_of(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count() -
           (time.time_since_epoch() % std::chrono::seconds(1) < std::chrono::system_clock::duration::zero());
}

}  // namespace

std::string local_time_text(std::chrono::system_clock::time_point start, double seconds, char decimal) {
    using namespace std::chrono;
    // The microsecond as utc_text has it, then to the millisecond, half up.
    const long long us = duration_cast<microseconds>(start.time_since_epoch()).count() + std::llround(seconds * 1e6);
    const long long ms = floor_div(us + 500, 1000);
    const long long whole = floor_div(ms, 1000);
    std::tm local{};
    char text[64] = "?";
    if (local_tm(whole, local) && std::strftime(text, 40, "%Y-%m-%d %H:%M:%S", &local))
        std::snprintf(text + std::char_traits<char>::length(text), 24, "%c%03lld", decimal, ms - whole * 1000);
    return text;
}

std::string time_zone_words(std::chrono::system_clock::time_point start) {
    const long long t = seconds_of(start);
    std::tm local{};
    if (!local_tm(t, local))
        return zone_name();
    const long long offset = civil_seconds(local) - t;
    const long long minutes = (offset < 0 ? -offset : offset) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "UTC%c%02lld:%02lld at the start", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return zone_name() + ", " + text;
}

namespace {

// Whether a spreadsheet would take `text` for a formula once the leading
// "'" of its cell is taken away: its first character after any "'" it
// begins with is one a formula starts with. Those begun with "'" count too,
// so that a reader takes exactly one "'" away from the cell and gets back a
// marker typed as "'=x" as it was.
bool starts_as_formula(std::string_view text) {
    const std::size_t first = text.find_first_not_of('\'');
    return first != std::string_view::npos && std::string_view("=+-@").find(text[first]) != std::string_view::npos;
}

}  // namespace

std::string sheet_cell(std::string_view text, char field) {
    std::string cell = starts_as_formula(text) ? "'" + std::string(text) : std::string(text);
    if (cell.find(field) == std::string::npos && cell.find('"') == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

std::string sidecar_name(const std::string& path) { return path + ".meta.txt"; }

namespace {

// `text`'s lines with CRLF ends.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::string> cells_of(const std::string& line);

// The plain CSV's columns of numbers: its header's but a marker column.
std::vector<std::string> number_columns(const Header& header) {
    std::vector<std::string> columns = cells_of(csv_columns(header));
    if (columns.back() == "marker")
        columns.pop_back();
    return columns;
}

// The names of plain CSV's header line, split at each ',' (a column's name
// holds none).
std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = line.find(',', at);
        cells.push_back(line.substr(at, comma - at));
        if (comma == std::string::npos)
            return cells;
        at = comma + 1;
    }
}

class SheetWriter : public Writer {
public:
    explicit SheetWriter(Separators separators) : separators_(separators) {}

    void into(const std::string& data_file) override { data_file_ = data_file; }

    std::string begin(const Header& header) override {
        rows_ = 0;
        meta_ += sidecar_header(header);
        std::vector<std::string> columns = number_columns(header);
        columns.front() = "time_local";
        if (header.markers)
            columns.push_back("marker");
        std::string line;
        for (const std::string& column : columns)
            line += (line.empty() ? "" : std::string(1, separators_.field)) + sheet_cell_quoted(column);
        // A spreadsheet reads a file without the mark in the system's own
        // code page: the mark where a name or a marker may be other than ASCII.
        const bool bom = header.markers || std::any_of(line.begin(), line.end(), [](char c) {
                             return static_cast<unsigned char>(c) >= 0x80;
                         });
        return (bom ? "\xEF\xBB\xBF" : "") + line + "\r\n";
    }

    // The plain CSV row's numbers, with the locale's decimal mark and field
    // separator: the same digits, nan an empty cell.
    std::string reading(const Header& header, const schedule::Reading& r) override {
        ++rows_;
        std::string line = local_time_text(header.start, r.elapsed_s, separators_.decimal);
        for (std::string cell : number_cells(header, r)) {
            if (cell == "nan")
                cell.clear();
            std::replace(cell.begin(), cell.end(), '.', separators_.decimal);
            line += separators_.field + cell;
        }
        if (header.markers)
            line += separators_.field + sheet_cell(r.marker, separators_.field);
        return line + "\r\n";
    }

    std::string end(const Header& header, const schedule::Totals& totals) override {
        meta_ += crlf(csv_->end(header, totals));
        return "";
    }

    std::string continued(const Header& header, const std::string& next_part) override {
        meta_ += crlf(csv_->continued(header, next_part));
        return "";
    }

    // The capture's line goes to the sidecar, saying where its rows begin.
    std::string capture(const Header& header, const Capture& c) override {
        std::string line = csv_->capture(header, c);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        meta_ += line + "; from row " + std::to_string(rows_ + 1) + "\r\n";
        return "";
    }

    std::string take_meta() override {
        std::string taken;
        taken.swap(meta_);
        return taken;
    }

private:
    // The plain CSV's '#' lines, with the time zone after the start, and,
    // where CSV's header line would be, how the data file is written and
    // the plain CSV's columns.
    std::string sidecar_header(const Header& header) {
        std::string text;
        const std::string csv = csv_->begin(header);
        std::size_t at = 0;
        for (std::size_t end; (end = csv.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = csv.substr(at, end - at);
            if (line.empty() || line[0] != '#')
                break;  // the header line: the columns' line says it
            text += line + "\r\n";
            if (line.rfind("# start: ", 0) == 0)
                text += "# time zone: " + time_zone_words(header.start) + "\r\n";
        }
        const bool comma = separators_.decimal == ',';
        text += "# data: " + data_file_ + "; fields separated by '" + std::string(1, separators_.field) + "', " +
                (comma ? "decimal comma" : "decimal point") + "; time_local in local time, milliseconds; UTF-8, CRLF\r\n";
        return text + "# columns: " + csv_columns(header) + "\r\n";
    }

    // A column's name as a cell: quoted where it holds the separator.
    std::string sheet_cell_quoted(const std::string& name) const {
        return name.find(separators_.field) == std::string::npos && name.find('"') == std::string::npos
                   ? name
                   : "\"" + name + "\"";
    }

    Separators separators_;
    std::string data_file_;
    std::string meta_;
    long long rows_ = 0;  // data rows of the current file
    std::unique_ptr<Writer> csv_ = make_writer(Format::csv);  // the plain CSV of the same run
};

}  // namespace

std::unique_ptr<Writer> make_sheet_writer(Separators separators) {
    return std::make_unique<SheetWriter>(separators);
}

}  // namespace morvante::recording
